#pragma once

#include <QString>

namespace velmora::test {

// The published networks fetched once by scripts/get-models.sh into a cache folder outside
// the tree (CMake's VELMORA_REAL_MODEL_DIR, or $VELMORA_REAL_MODEL_DIR at run time). The
// script leaves FETCH-STATUS there: "NAME<TAB>ok|refused|failed<TAB>detail" per file.
struct RealModel
{
    enum class State { Present, RefusedByHub, Failed };
    State state = State::Failed;
    QString path;   // the checked file, when present
    QString detail; // the hub's answer, or what went wrong
};

QString realModelDir();

// The real YuNet comes from the shared folder when the cache lacks it.
RealModel realModel(const QString &fileName);

} // namespace velmora::test

// Runs the test on the real network `name`, skips it (printing the hub's answer) when the
// hub refused that file, and fails on any other failure to fetch it.
#define VELMORA_REQUIRE_REAL_MODEL(var, name)                                                                          \
    const velmora::test::RealModel var = velmora::test::realModel(QStringLiteral(name));                               \
    if (var.state == velmora::test::RealModel::State::RefusedByHub)                                                    \
        QSKIP(qPrintable(QStringLiteral(name ": the model hub refused it: ") + var.detail));                           \
    if (var.state != velmora::test::RealModel::State::Present)                                                         \
    QFAIL(qPrintable(QStringLiteral(name ": not fetched: ") + var.detail))
