#!/usr/bin/python3
"""Writes deterministic stand-ins for the models that cannot be downloaded here.

usage: make_standins.py OUT_DIR [--coco-names FILE]
       make_standins.py --real-weights CFG OUT_WEIGHTS

The first form writes, into OUT_DIR, stand-ins with the real file names and tensor shapes:
  face_recognition_sface_2021dec.onnx                       (SFace recogniser)
  facial_expression_recognition_mobilefacenet_2022july.onnx  (expression classifier)
  yolov4.cfg, yolov4.weights                                 (small Darknet detector)
  coco.names                                                 (copied)
Their outputs are simple functions of the image content so that tests can steer them;
tools/STANDINS.md gives the recipes. The second form writes weights of exactly the size a
real Darknet cfg needs (small seeded random values), for benchmarks.

Every run writes the same bytes: no clocks, seeded legacy NumPy generators only.
"""

import argparse
import os
import shutil
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 11
PRODUCER = "velmora-make-standins"

SFACE_FILE = "face_recognition_sface_2021dec.onnx"
FER_FILE = "facial_expression_recognition_mobilefacenet_2022july.onnx"
YOLO_CFG_FILE = "yolov4.cfg"
YOLO_WEIGHTS_FILE = "yolov4.weights"
COCO_FILE = "coco.names"


# ----------------------------------------------------------------------------------------
# ONNX helpers


def _save_onnx(graph, path):
    model = helper.make_model(graph, producer_name=PRODUCER, producer_version="1",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    onnx.checker.check_model(model)
    with open(path, "wb") as f:
        f.write(model.SerializeToString())


def _init(name, array):
    return numpy_helper.from_array(np.ascontiguousarray(array, dtype=np.float32), name)


# ----------------------------------------------------------------------------------------
# Face recogniser: FaceRecognizerSF::feature feeds blobFromImage(aligned, 1.0, 112x112,
# mean 0, swapRB=true): a 1x3x112x112 RGB blob of 0-255 values. The stand-in averages the
# crop over a 4x4 grid of 28x28 cells and embeds, with a fixed orthonormal projection,
#   3 x (channel mean - 128)            colour and brightness, weighted high
#   cell mean - channel mean (48)       coarse structure
#   8                                   a constant, so a flat grey crop has a direction
# Everything is linear in the pooled grid, so the network is AveragePool + Gemm (OpenCV
# 4.6 imports Gemm only with transB=1).

SFACE_GRID = 4
SFACE_COLOUR_WEIGHT = 3.0
SFACE_CONSTANT = 8.0
SFACE_DIM = 128


def sface_matrix():
    """Returns (B, C) with feature = pooled48 @ B + C; pooled48 is in (channel, y, x) order."""
    cells = SFACE_GRID * SFACE_GRID
    n_in = 3 * cells
    n_pre = 3 + n_in + 1
    lin = np.zeros((n_pre, n_in))
    off = np.zeros(n_pre)
    for c in range(3):
        sl = slice(c * cells, (c + 1) * cells)
        lin[c, sl] = SFACE_COLOUR_WEIGHT / cells
        off[c] = -SFACE_COLOUR_WEIGHT * 128.0
        for k in range(cells):
            row = 3 + c * cells + k
            lin[row, sl] = -1.0 / cells
            lin[row, c * cells + k] += 1.0
    off[n_pre - 1] = SFACE_CONSTANT
    rs = np.random.RandomState(20211201)
    q, _ = np.linalg.qr(rs.standard_normal((SFACE_DIM, n_pre)))
    scale = 1.0 / 64.0
    b = (q @ lin).T * scale          # n_in x 128
    cvec = (q @ off) * scale         # 128
    return b, cvec


def write_sface(path):
    b, c = sface_matrix()
    k = 112 // SFACE_GRID
    nodes = [
        helper.make_node("AveragePool", ["data"], ["pooled"], name="pool",
                         kernel_shape=[k, k], strides=[k, k]),
        helper.make_node("Flatten", ["pooled"], ["flat"], name="flatten", axis=1),
        helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], ["fc1"], name="fc1",
                         alpha=1.0, beta=1.0, transB=1),
    ]
    graph = helper.make_graph(
        nodes, "sface_standin",
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("fc1", TensorProto.FLOAT, [1, SFACE_DIM])],
        [_init("fc_w", b.T), _init("fc_b", c)])
    _save_onnx(graph, path)


# ----------------------------------------------------------------------------------------
# Expression classifier: input "data" 1x3x112x112, BGR, each value (v / 255 - 0.5) / 0.5;
# output "label" 1x7. The network takes the mean B, G, R of the aligned patch (0-255 units
# below) and scores, in units of 1/100 of a grey level:
#   0 angry      R - (G + B) / 2 - 80      red dominates
#   1 disgust    G - (R + B) / 2 - 80      green dominates
#   2 fearful    40 - Y                    dark, Y = (B + G + R) / 3
#   3 happy      (R + G) / 2 - B - 80      yellow dominates
#   4 neutral    0
#   5 sad        B - (R + G) / 2 - 80      blue dominates
#   6 surprised  Y - 200                   bright
# so ordinary faces (dominances of +-40) are neutral, and a strong tint or a very dark or
# very bright patch moves the arg-max.

FER_THRESHOLD = 80.0
FER_DARK = 40.0
FER_BRIGHT = 200.0
FER_SCALE = 0.01


def fer_coefficients():
    """Returns (W, b): label = [B, G, R] (0-255 means) @ W + b, W is 3x7."""
    third = 1.0 / 3.0
    rows = [
        ([-0.5, -0.5, 1.0], -FER_THRESHOLD),       # angry
        ([-0.5, 1.0, -0.5], -FER_THRESHOLD),       # disgust
        ([-third, -third, -third], FER_DARK),      # fearful
        ([-1.0, 0.5, 0.5], -FER_THRESHOLD),        # happy
        ([0.0, 0.0, 0.0], 0.0),                    # neutral
        ([1.0, -0.5, -0.5], -FER_THRESHOLD),       # sad
        ([third, third, third], -FER_BRIGHT),      # surprised
    ]
    w = np.array([r[0] for r in rows]).T * FER_SCALE
    b = np.array([r[1] for r in rows]) * FER_SCALE
    return w, b


def write_fer(path):
    w, b = fer_coefficients()
    # The network sees x = v / 127.5 - 1, so v = 127.5 * (x + 1).
    wx = w * 127.5
    bx = b + 127.5 * w.sum(axis=0)
    nodes = [
        helper.make_node("GlobalAveragePool", ["data"], ["mean"], name="mean"),
        helper.make_node("Flatten", ["mean"], ["mean_flat"], name="flatten", axis=1),
        helper.make_node("Gemm", ["mean_flat", "label_w", "label_b"], ["label"], name="label",
                         alpha=1.0, beta=1.0, transB=1),
    ]
    graph = helper.make_graph(
        nodes, "fer_standin",
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info("label", TensorProto.FLOAT, [1, 7])],
        [_init("label_w", wx.T), _init("label_b", bx)])
    _save_onnx(graph, path)


# ----------------------------------------------------------------------------------------
# Darknet helpers shared by the detector stand-in and the real-size weights.

def darknet_header():
    # major 0, minor 2, revision 5, then a 64-bit "images seen" (minor >= 2).
    return struct.pack("<iiiq", 0, 2, 5, 0)


def parse_cfg(path):
    """Returns the cfg as a list of (section name, {key: value})."""
    sections = []
    with open(path, "r", encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("["):
                sections.append((line.strip("[]").strip(), {}))
            elif "=" in line and sections:
                key, value = line.split("=", 1)
                sections[-1][1][key.strip()] = value.strip()
    return sections


def conv_param_counts(path):
    """Per convolutional layer: (biases, batch-norm extras, weights) float counts."""
    sections = parse_cfg(path)
    net = sections[0][1]
    channels = [int(net.get("channels", 3))]  # channels[i + 1] = output of layer i
    counts = []
    for name, p in sections[1:]:
        prev = channels[-1]
        if name in ("convolutional", "conv"):
            filters = int(p.get("filters", 1))
            size = int(p.get("size", 1))
            groups = int(p.get("groups", 1))
            bn = int(p.get("batch_normalize", 0))
            weights = filters * (prev // groups) * size * size
            counts.append((filters, 3 * filters if bn else 0, weights))
            out = filters
        elif name == "route":
            idx = [int(v) for v in p["layers"].split(",")]
            layer_no = len(channels) - 1
            total = 0
            for i in idx:
                total += channels[(layer_no + i if i < 0 else i) + 1]
            out = total // int(p.get("groups", 1))
        elif name in ("shortcut", "maxpool", "upsample", "yolo", "region", "dropout",
                      "avgpool", "scale_channels", "sam"):
            out = prev
        elif name == "reorg":
            out = prev * int(p.get("stride", 2)) ** 2
        else:
            raise ValueError("unsupported cfg section [%s] in %s" % (name, path))
        channels.append(out)
    return counts


def real_weights_size(path):
    counts = conv_param_counts(path)
    return len(darknet_header()) + 4 * sum(b + n + w for b, n, w in counts)


def write_real_weights(cfg_path, out_path):
    """Weights of the exact size the cfg needs: zero biases, neutral batch norm, and
    small uniform weights scaled by fan-in so a forward pass stays finite."""
    counts = conv_param_counts(cfg_path)
    sections = [p for name, p in parse_cfg(cfg_path)[1:] if name in ("convolutional", "conv")]
    rs = np.random.RandomState(4160416)
    tmp_path = out_path + ".part"
    with open(tmp_path, "wb") as f:
        f.write(darknet_header())
        for (biases, bn_extra, weights), p in zip(counts, sections):
            f.write(np.zeros(biases, dtype="<f4").tobytes())
            if bn_extra:
                n = biases
                f.write(np.ones(n, dtype="<f4").tobytes())    # scales
                f.write(np.zeros(n, dtype="<f4").tobytes())   # rolling mean
                f.write(np.ones(n, dtype="<f4").tobytes())    # rolling variance
            fan_in = max(1, weights // biases)
            bound = np.float32(np.sqrt(3.0 / fan_in))
            left = weights
            while left > 0:
                chunk = min(left, 1 << 22)
                values = rs.random_sample(chunk).astype(np.float32)
                f.write(((values * 2.0 - 1.0) * bound).astype("<f4").tobytes())
                left -= chunk
    os.replace(tmp_path, out_path)


# ----------------------------------------------------------------------------------------


def default_coco_names():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.normpath(os.path.join(here, "..", "..", "shared", "models", COCO_FILE))


def main(argv):
    parser = argparse.ArgumentParser(description="Writes the stand-in models.")
    parser.add_argument("out", nargs="?", help="output folder for the stand-ins")
    parser.add_argument("--coco-names", default=default_coco_names(),
                        help="class-names file to copy next to the detector")
    parser.add_argument("--real-weights", nargs=2, metavar=("CFG", "OUT"),
                        help="write weights of the right size for a real Darknet cfg")
    parser.add_argument("--print-size", metavar="CFG",
                        help="print the weights size in bytes a Darknet cfg needs")
    args = parser.parse_args(argv)

    if args.print_size:
        print(real_weights_size(args.print_size))
        return 0
    if args.real_weights:
        write_real_weights(*args.real_weights)
        return 0
    if not args.out:
        parser.error("an output folder is required")

    os.makedirs(args.out, exist_ok=True)
    write_sface(os.path.join(args.out, SFACE_FILE))
    write_fer(os.path.join(args.out, FER_FILE))
    shutil.copyfile(args.coco_names, os.path.join(args.out, COCO_FILE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
