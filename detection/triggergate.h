#pragma once
// Per-class trigger gate (stub until detection lands).
class TriggerGate
{
public:
    TriggerGate(int minIntervalMs, float iouThreshold, int minMotionPx, unsigned historyLength) {}
};
