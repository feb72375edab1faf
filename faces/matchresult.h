#pragma once

// Result of a gallery lookup: faceId -1 when nothing reached the threshold.
struct MatchResult
{
    int faceId = -1;
    float score = 0.0f;
};
