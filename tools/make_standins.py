#!/usr/bin/python3
"""Writes deterministic stand-ins for the models that cannot be downloaded here.

usage: make_standins.py OUT_DIR [--coco-names FILE]
       make_standins.py --realistic OUT_DIR [--recogniser-width W] [--expression-width W]
       make_standins.py --real-weights CFG OUT_WEIGHTS
       make_standins.py --print-size CFG

The first form writes, into OUT_DIR, stand-ins with the real file names and tensor shapes:
  face_recognition_sface_2021dec.onnx                       (SFace recogniser)
  facial_expression_recognition_mobilefacenet_2022july.onnx  (expression classifier)
  yolov4.cfg, yolov4.weights                                 (small Darknet detector)
  coco.names                                                 (copied)
Their outputs are simple functions of the image content so that tests can steer them;
tools/STANDINS.md gives the recipes. The second form writes the recogniser and the
expression network again as MobileFaceNet-like networks with seeded random weights, whose
forward passes cost about what the real ones do (benchmarks only; their outputs mean
nothing). The third writes weights of exactly the size a real Darknet cfg needs (small
seeded random values), for benchmarks; the fourth prints that size in bytes.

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
# Cost-realistic recogniser and expression network, for benchmarks: MobileFaceNet's layout
# (3 x 3 stem, depthwise 3 x 3, inverted residual bottlenecks with PReLU, 1 x 1 to 512, a
# global depthwise 7 x 7, then the embedding or the seven scores) with seeded random
# weights. The widths are calibrated so that on the build machine the passes cost what the
# real models cost next to YuNet (tools/STANDINS.md, `velmora_bench --only standins`).
# Batch norm is left out: OpenCV folds it into the convolutions, so it costs nothing.

# (expansion, output channels, repeats, stride of the first repeat) at width 1.
MFN_BOTTLENECKS = [(2, 64, 5, 2), (4, 128, 1, 2), (2, 128, 6, 1), (4, 128, 1, 2), (2, 128, 2, 1)]
MFN_STEM = 64
MFN_LAST = 512
RECOGNISER_WIDTH = 1.7
EXPRESSION_WIDTH = 0.75
RECOGNISER_SEED = 20211202
EXPRESSION_SEED = 20220702


def _channels(base, width):
    return max(8, int(round(base * width / 8.0)) * 8)


class OnnxWriter:
    """Collects nodes and initialisers of a feed-forward network with random weights."""

    def __init__(self, seed):
        self.rs = np.random.RandomState(seed)
        self.nodes = []
        self.inits = []
        self.count = 0

    def _name(self, kind):
        self.count += 1
        return "%s%d" % (kind, self.count)

    def conv(self, x, c_in, c_out, k, stride=1, groups=1, gain=1.0, scale=1.0, shift=0.0):
        """A convolution with fan-in scaled normal weights; `scale` and `shift` fold a
        fixed input normalisation (x * scale + shift) into the first layer."""
        name = self._name("conv")
        fan_in = (c_in // groups) * k * k
        w = self.rs.standard_normal((c_out, c_in // groups, k, k)) * (gain * np.sqrt(2.0 / fan_in))
        b = self.rs.standard_normal(c_out) * 0.01 + shift * w.sum(axis=(1, 2, 3))
        w = w * scale
        self.inits += [_init(name + "_w", w), _init(name + "_b", b)]
        self.nodes.append(helper.make_node("Conv", [x, name + "_w", name + "_b"], [name], name=name,
                                           kernel_shape=[k, k], strides=[stride, stride],
                                           pads=[k // 2] * 4 if k == 3 else [0] * 4, group=groups))
        return name

    def prelu(self, x, channels):
        name = self._name("prelu")
        slope = np.full((channels, 1, 1), 0.25)
        self.inits.append(_init(name + "_slope", slope))
        self.nodes.append(helper.make_node("PRelu", [x, name + "_slope"], [name], name=name))
        return name

    def add(self, a, b):
        name = self._name("add")
        self.nodes.append(helper.make_node("Add", [a, b], [name], name=name))
        return name


def write_mobilefacenet(path, graph_name, width, seed, out_name, out_dim, embedding,
                        input_scale, input_shift):
    net = OnnxWriter(seed)
    stem = _channels(MFN_STEM, width)
    x = net.prelu(net.conv("data", 3, stem, 3, stride=2, scale=input_scale, shift=input_shift), stem)
    x = net.prelu(net.conv(x, stem, stem, 3, groups=stem), stem)
    c_in = stem
    for t, c, n, s in MFN_BOTTLENECKS:
        c_out = _channels(c, width)
        for i in range(n):
            hidden = c_in * t
            y = net.prelu(net.conv(x, c_in, hidden, 1), hidden)
            y = net.prelu(net.conv(y, hidden, hidden, 3, stride=s if i == 0 else 1, groups=hidden), hidden)
            y = net.conv(y, hidden, c_out, 1, gain=0.5)
            x = net.add(x, y) if (i > 0 or s == 1) and c_in == c_out else y
            c_in = c_out
    last = _channels(MFN_LAST, width)
    x = net.prelu(net.conv(x, c_in, last, 1), last)
    x = net.conv(x, last, last, 7, groups=last)          # global depthwise 7 x 7 -> 1 x 1
    if embedding:
        x = net.conv(x, last, out_dim, 1)
        net.nodes.append(helper.make_node("Flatten", [x], [out_name], name="flatten", axis=1))
    else:
        net.nodes.append(helper.make_node("Flatten", [x], ["flat"], name="flatten", axis=1))
        w = net.rs.standard_normal((out_dim, last)) / np.sqrt(last)
        net.inits += [_init("fc_w", w), _init("fc_b", np.zeros(out_dim))]
        net.nodes.append(helper.make_node("Gemm", ["flat", "fc_w", "fc_b"], [out_name], name=out_name,
                                          alpha=1.0, beta=1.0, transB=1))
    graph = helper.make_graph(
        net.nodes, graph_name,
        [helper.make_tensor_value_info("data", TensorProto.FLOAT, [1, 3, 112, 112])],
        [helper.make_tensor_value_info(out_name, TensorProto.FLOAT, [1, out_dim])],
        net.inits)
    _save_onnx(graph, path)


def write_realistic(out_dir, recogniser_width=RECOGNISER_WIDTH, expression_width=EXPRESSION_WIDTH):
    os.makedirs(out_dir, exist_ok=True)
    # The recogniser sees RGB 0-255, the expression network (v / 255 - 0.5) / 0.5.
    write_mobilefacenet(os.path.join(out_dir, SFACE_FILE), "sface_costly", recogniser_width,
                        RECOGNISER_SEED, "fc1", SFACE_DIM, True, 1.0 / 127.5, -1.0)
    write_mobilefacenet(os.path.join(out_dir, FER_FILE), "fer_costly", expression_width,
                        EXPRESSION_SEED, "label", 7, False, 1.0, 0.0)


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
# Detector stand-in: a small Darknet network (416 x 416 input, 80 classes, one [yolo] layer
# on a 26 x 26 grid of 16-pixel cells) that finds solid, saturated squares of six hues on a
# neutral background. The input is the RGB blob of blobFromImage(1/255, swapRB).
#
#   per pixel     hue masks (clamped "this hue dominates" scores) and colour statistics
#   per cell      16 x 16 averages: each hue's coverage of the cell and the mean colour
#   13 passes     run lengths of fully covered cells to the right, left, up and down, so
#                 every cell knows where the edges of the square it sits in are
#   head          box from the run lengths; objectness and class logits gated to the cell
#                 that holds the square's centre, their size set by the square's colour
#
# OpenCV's region layer (new_coords 0) outputs x = (i + (s(tx) - 0.5) * scale_x_y + 0.5) / 26,
# w = exp(tw) * anchor / 416, objectness s(to) and class score s(to) * s(tc), s logistic,
# class scores below the layer's threshold set to 0 (background scores become 0; 0.5 stays).
# Exact values: s(0) is exactly 0.5 and s(z) is exactly 1.0f for z > 16.7, so the gated
# logits are built from ReLU dead zones (exact zeros) and small integers.

YOLO_SIZE = 416
YOLO_STRIDE = 16
YOLO_ANCHOR = 16.0
YOLO_SCALE_XY = 2.0
YOLO_CLASSES = 80
YOLO_ARM_CELLS = 13          # run lengths reach 13 cells either side
YOLO_BACKGROUND_LOGIT = -10.0

# (hue, class id, dominant channels, other channels); channels of the RGB blob.
YOLO_HUES = [
    ("red", 0, (0,), (1, 2)),        # person
    ("green", 1, (1,), (0, 2)),      # bicycle
    ("blue", 2, (2,), (0, 1)),       # car
    ("yellow", 3, (0, 1), (2,)),     # motorbike
    ("cyan", 5, (1, 2), (0,)),       # bus
    ("magenta", 7, (0, 2), (1,)),    # truck
]

# Colour knobs, in grey levels of the square's colour: D = level of the dominant
# channel(s), O = level of the other channel(s).
YOLO_OBJ_KNEE1, YOLO_OBJ_SLOPE1 = 200.5, 40.8    # objectness logit 0 for D <= 200
YOLO_OBJ_KNEE2, YOLO_OBJ_SLOPE2 = 240.5, 250.0   # ... and > 16.7 (1.0f) for D >= 250
YOLO_CLS_KNEE1, YOLO_CLS_SLOPE1 = 59.5, 40.8     # class logit 0 for O >= 60
YOLO_CLS_KNEE2, YOLO_CLS_SLOPE2 = 39.5, 85.0     # ... and > 16.7 (1.0f) for O <= 10
YOLO_GATE_BIG = 100.0


class DarknetWriter:
    """Collects layers as cfg text plus weights in file order."""

    def __init__(self, width, height, channels):
        self.lines = ["[net]", "batch=1", "subdivisions=1", "width=%d" % width,
                      "height=%d" % height, "channels=%d" % channels, ""]
        self.blobs = []
        self.channels = []   # output channels of each layer
        self.input_channels = channels

    def _prev_channels(self):
        return self.channels[-1] if self.channels else self.input_channels

    def conv(self, weights, biases, stride=1, padding=0, groups=1, activation="linear", comment=""):
        weights = np.asarray(weights, dtype=np.float32)
        biases = np.asarray(biases, dtype=np.float32)
        filters, per_group, k, k2 = weights.shape
        assert k == k2 and biases.shape == (filters,)
        assert per_group * groups == self._prev_channels(), (per_group, groups, self._prev_channels())
        if comment:
            self.lines.append("# layer %d: %s" % (len(self.channels), comment))
        self.lines += ["[convolutional]", "batch_normalize=0", "filters=%d" % filters,
                       "size=%d" % k, "stride=%d" % stride, "pad=0", "padding=%d" % padding]
        if groups != 1:
            self.lines.append("groups=%d" % groups)
        self.lines += ["activation=%s" % activation, ""]
        self.blobs += [biases, weights]
        self.channels.append(filters)
        return len(self.channels) - 1

    def route(self, layers, comment=""):
        here = len(self.channels)
        if comment:
            self.lines.append("# layer %d: %s" % (here, comment))
        self.lines += ["[route]", "layers=%s" % ",".join(str(i - here) for i in layers), ""]
        self.channels.append(sum(self.channels[i] for i in layers))
        return here

    def yolo(self, anchors, classes, scale_x_y):
        here = len(self.channels)
        self.lines.append("# layer %d: rows [cx, cy, w, h, objectness, %d class scores]" % (here, classes))
        self.lines += ["[yolo]", "mask=0", "anchors=%g,%g" % anchors, "classes=%d" % classes,
                       "num=1", "scale_x_y=%g" % scale_x_y, "new_coords=0", ""]
        self.channels.append(self._prev_channels())
        return here

    def write(self, cfg_path, weights_path, header_comment):
        with open(cfg_path, "w", encoding="utf-8", newline="\n") as f:
            for line in header_comment:
                f.write("# %s\n" % line)
            f.write("\n".join(self.lines))
        with open(weights_path, "wb") as f:
            f.write(darknet_header())
            for blob in self.blobs:
                f.write(blob.astype("<f4").tobytes())


def hinge_fit(fn, knots):
    """Coefficients (c, a) with fn(x) ~ c + sum a_j * relu(x - knots_j), exact at the
    knots, constant below the first and beyond the last knot."""
    knots = np.asarray(knots, dtype=np.float64)
    values = np.array([fn(t) for t in knots])
    slopes = np.diff(values) / np.diff(knots)
    a = np.concatenate([[slopes[0]], np.diff(slopes), [-slopes[-1]]])
    return values[0], a


def _pixel_forms():
    """Linear forms over the first layer's 9 channels [r, g, b, relu(r-g), relu(g-r),
    relu(g-b), relu(b-g), relu(b-r), relu(r-b)]: per hue (dominance, dominant level, other level)."""
    pairs = [(0, 1), (1, 0), (1, 2), (2, 1), (2, 0), (0, 2)]

    def x(c):
        v = np.zeros(9)
        v[c] = 1.0
        return v

    def absd(a, b):
        v = np.zeros(9)
        v[3 + pairs.index((a, b))] = 1.0
        v[3 + pairs.index((b, a))] = 1.0
        return v

    def max2(a, b):
        return (x(a) + x(b)) / 2 + absd(a, b) / 2

    def min2(a, b):
        return (x(a) + x(b)) / 2 - absd(a, b) / 2

    forms = []
    for _, _, dom, other in YOLO_HUES:
        if len(dom) == 1:
            d, o = x(dom[0]), max2(*other)
        else:
            d, o = min2(*dom), x(other[0])
        forms.append((d - o, d, o))
    first = np.zeros((9, 3, 1, 1))
    for c in range(3):
        first[c, c] = 1.0
    for j, (a, b) in enumerate(pairs):
        first[3 + j, a] = 1.0
        first[3 + j, b] = -1.0
    return first, forms


def build_yolo():
    nh = len(YOLO_HUES)
    net = DarknetWriter(YOLO_SIZE, YOLO_SIZE, 3)
    first, forms = _pixel_forms()

    # Per pixel.
    l_pix = net.conv(first, np.zeros(9), activation="relu",
                     comment="r, g, b and the six clipped channel differences")
    w = np.zeros((2 * nh, 9, 1, 1))
    b = np.zeros(2 * nh)
    for k, (dominance, _, _) in enumerate(forms):
        w[2 * k, :, 0, 0] = 5.0 * dominance
        w[2 * k + 1, :, 0, 0] = 5.0 * dominance
        b[2 * k], b[2 * k + 1] = -1.0, -2.0
    l_hue = net.conv(w, b, activation="relu",
                     comment="hue masks: mask = relu(5d - 1) - relu(5d - 2), full at dominance d >= 0.4")
    net.route([l_hue, l_pix])

    # Per cell: coverage of each hue and the mean of the 9 pixel channels.
    cells = YOLO_STRIDE * YOLO_STRIDE
    w = np.zeros((nh + 9, 2 * nh + 9, YOLO_STRIDE, YOLO_STRIDE))
    for k in range(nh):
        w[k, 2 * k] = 1.0 / cells
        w[k, 2 * k + 1] = -1.0 / cells
    for j in range(9):
        w[nh + j, 2 * nh + j] = 1.0 / cells
    l_cell = net.conv(w, np.zeros(nh + 9), stride=YOLO_STRIDE,
                      comment="per 16 x 16 cell: hue coverage m (6) and mean pixel channels (9)")

    # Per hue group of 7 channels: [run right, left, up, down, m, fa, fb], full = fa - fb.
    g = 7
    w = np.zeros((nh * g, nh + 9, 1, 1))
    b = np.zeros(nh * g)
    for k in range(nh):
        w[g * k + 4, k] = 1.0
        w[g * k + 5, k] = 20.0
        w[g * k + 6, k] = 20.0
        b[g * k + 5] = -18.6
        b[g * k + 6] = -19.6
    net.conv(w, b, activation="relu", comment="run lengths 0, coverage m, full = clamp(20 (m - 0.93))")

    # H_new(i) = relu(m(i+2) + H(i+1) - 30 (1 - full(i+1))): covered cells beyond i+1.
    directions = [(1, 0), (-1, 0), (0, -1), (0, 1)]   # right, left, up, down as (dx, dy)
    w1 = np.zeros((g, g, 5, 5))
    b1 = np.zeros(g)
    for j, (dx, dy) in enumerate(directions):
        w1[j, 4, 2 + 2 * dy, 2 + 2 * dx] = 1.0
        w1[j, j, 2 + dy, 2 + dx] = 1.0
        w1[j, 5, 2 + dy, 2 + dx] = 30.0
        w1[j, 6, 2 + dy, 2 + dx] = -30.0
        b1[j] = -30.0
    for j in (4, 5, 6):
        w1[j, j, 2, 2] = 1.0
    for _ in range(YOLO_ARM_CELLS - 1):
        net.conv(np.tile(w1, (nh, 1, 1, 1)), np.tile(b1, nh), padding=2, groups=nh,
                 activation="relu", comment="one more cell of run length in each direction")

    # Run lengths A (cells covered beyond this one), offset and extent per hue.
    def form():
        return np.zeros((g, 3, 3))

    def m_at(dx, dy, f=None):
        f = form() if f is None else f
        f[4, 1 + dy, 1 + dx] += 1.0
        return f

    arm = {}
    for j, (dx, dy) in enumerate(directions):
        f = m_at(dx, dy)
        f[j, 1, 1] += 1.0
        arm[j] = f
    centre = m_at(0, 0)
    full = form()
    full[5, 1, 1], full[6, 1, 1] = 1.0, -1.0
    dxf = arm[0] - arm[1]
    dyf = arm[3] - arm[2]
    exf = arm[0] + arm[1] + centre
    eyf = arm[2] + arm[3] + centre
    # The box inputs only count where the cell is fully covered by the hue, so a colour
    # that slightly leaks into a neighbouring hue's mask does not widen the box.
    big = YOLO_GATE_BIG
    geo = [(dxf, -1.2), (-dxf, -1.2), (dyf, -1.2), (-dyf, -1.2), (-full, 0.9),
           (-exf, 2.5), (-eyf, 2.5), (dxf + big * full, 30.0 - big),
           (dyf + big * full, 30.0 - big), (exf + big * full, -big), (eyf + big * full, -big)]
    ng = len(geo)
    w = np.zeros((ng, g, 3, 3))
    b = np.zeros(ng)
    for j, (f, bias) in enumerate(geo):
        w[j], b[j] = f, bias
    l_geo = net.conv(np.tile(w, (nh, 1, 1, 1)), np.tile(b, nh), padding=1, groups=nh,
                     activation="relu",
                     comment="per hue: centre misses (4), not full, too narrow (2); where full: dx+30, dy+30, width, height")
    net.route([l_geo, l_cell])
    stats = nh * ng + nh      # offset of the 9 colour means in l_mix

    # Gates, colour knobs and hinge inputs for the box.
    dx_knots = np.arange(-1.9, 1.9001, 0.2)
    e_knots = 1.5 * 1.1 ** np.arange(0, 32)
    rows_w, rows_b = [], []

    def row(weights, bias):
        rows_w.append(weights)
        rows_b.append(bias)

    n_in = nh * ng + nh + 9
    for k in range(nh):
        v = np.zeros(n_in)
        v[k * ng:k * ng + 7] = -10.0
        row(v, 1.0)                                   # G_k: 1 exactly at a centre cell
    for k, (_, dom, other) in enumerate(forms):
        for form_, knee, sign in ((dom, YOLO_OBJ_KNEE1, 1), (dom, YOLO_OBJ_KNEE2, 1),
                                  (other, YOLO_CLS_KNEE1, -1), (other, YOLO_CLS_KNEE2, -1)):
            v = np.zeros(n_in)
            v[stats:stats + 9] = sign * form_
            row(v, -sign * knee / 255.0)
    for channel, knots, shift in ((7, dx_knots, -30.0), (8, dx_knots, -30.0),
                                  (9, e_knots, 0.0), (10, e_knots, 0.0)):
        for t in knots:
            v = np.zeros(n_in)
            v[[k * ng + channel for k in range(nh)]] = 1.0
            row(v, shift - t)
    w = np.array(rows_w)[:, :, None, None]
    l_head = net.conv(w, np.array(rows_b), activation="relu",
                      comment="G per hue, colour knob hinges (4 per hue), hinges of dx, dy, width, height")
    knob0 = nh
    hinge0 = nh + 4 * nh

    # Gate the knobs: relu(knob + B G - B) is the knob at a centre cell and 0 elsewhere.
    n_head = len(rows_b)
    w = np.zeros((3 * nh, n_head, 1, 1))
    b = np.zeros(3 * nh)
    for k in range(nh):
        w[k, knob0 + 4 * k, 0, 0] = YOLO_OBJ_SLOPE1
        w[k, knob0 + 4 * k + 1, 0, 0] = YOLO_OBJ_SLOPE2
        w[nh + k, knob0 + 4 * k + 2, 0, 0] = YOLO_CLS_SLOPE1
        w[nh + k, knob0 + 4 * k + 3, 0, 0] = YOLO_CLS_SLOPE2
        for r in (k, nh + k):
            w[r, k, 0, 0] = YOLO_GATE_BIG
            b[r] = -YOLO_GATE_BIG
        w[2 * nh + k, k, 0, 0] = 1.0
    l_gate = net.conv(w, b, activation="relu", comment="gated objectness knob, gated class knob, G")
    net.route([l_gate, l_head])

    # Output: tx, ty, tw, th, objectness, 80 class logits.
    n_all = 3 * nh + n_head
    out_w = np.zeros((5 + YOLO_CLASSES, n_all))
    out_b = np.full(5 + YOLO_CLASSES, YOLO_BACKGROUND_LOGIT)
    # s(tx) = 0.5 + dx / 4 puts the centre at i + 0.5 + dx / 2 with scale_x_y 2.
    tx = lambda d: np.log((0.5 + d / 4.0) / (0.5 - d / 4.0))
    c, a = hinge_fit(tx, dx_knots)
    base = 3 * nh + hinge0
    nd, ne = len(dx_knots), len(e_knots)
    for axis in (0, 1):
        out_b[axis] = c
        out_w[axis, base + axis * nd:base + (axis + 1) * nd] = a
    c, a = hinge_fit(lambda e: np.log(e * YOLO_STRIDE / YOLO_ANCHOR), e_knots)
    for axis in (0, 1):
        start = base + 2 * nd + axis * ne
        out_b[2 + axis] = c
        out_w[2 + axis, start:start + ne] = a
    out_w[4, 0:nh] = 1.0
    out_w[4, 2 * nh:3 * nh] = -YOLO_BACKGROUND_LOGIT
    for k, (_, class_id, _, _) in enumerate(YOLO_HUES):
        out_w[5 + class_id, nh + k] = 1.0
        out_w[5 + class_id, 2 * nh + k] = -YOLO_BACKGROUND_LOGIT
    net.conv(out_w[:, :, None, None], out_b,
             comment="tx, ty, tw, th, objectness, class logits (background -10)")
    net.yolo((YOLO_ANCHOR, YOLO_ANCHOR), YOLO_CLASSES, YOLO_SCALE_XY)
    return net


def write_yolo(cfg_path, weights_path):
    build_yolo().write(cfg_path, weights_path, [
        "Stand-in for yolov4.cfg written by tools/make_standins.py; see tools/STANDINS.md.",
        "It detects solid saturated squares on a neutral background, nothing else.",
        ""])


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
    parser.add_argument("--realistic", metavar="OUT_DIR",
                        help="write the cost-realistic recogniser and expression network")
    parser.add_argument("--recogniser-width", type=float, default=RECOGNISER_WIDTH,
                        help="channel width of the cost-realistic recogniser (for calibrating)")
    parser.add_argument("--expression-width", type=float, default=EXPRESSION_WIDTH,
                        help="channel width of the cost-realistic expression network")
    parser.add_argument("--print-size", metavar="CFG",
                        help="print the weights size in bytes a Darknet cfg needs")
    args = parser.parse_args(argv)

    if args.print_size:
        print(real_weights_size(args.print_size))
        return 0
    if args.real_weights:
        write_real_weights(*args.real_weights)
        return 0
    if args.realistic:
        write_realistic(args.realistic, args.recogniser_width, args.expression_width)
        return 0
    if not args.out:
        parser.error("an output folder is required")

    os.makedirs(args.out, exist_ok=True)
    write_sface(os.path.join(args.out, SFACE_FILE))
    write_fer(os.path.join(args.out, FER_FILE))
    write_yolo(os.path.join(args.out, YOLO_CFG_FILE), os.path.join(args.out, YOLO_WEIGHTS_FILE))
    shutil.copyfile(args.coco_names, os.path.join(args.out, COCO_FILE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
