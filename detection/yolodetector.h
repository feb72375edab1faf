#pragma once
// Object detector (stub until detection lands).
class YoloDetector
{
};
