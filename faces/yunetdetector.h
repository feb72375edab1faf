#pragma once
// Face detector wrapper (stub until the face engine lands).
class YuNetDetector
{
};
