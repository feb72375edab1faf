#pragma once
// Face recogniser wrapper (stub until the face engine lands).
class SFaceRecognizer
{
};
