#pragma once
// Expression classifier (stub until the face engine lands).
class FerAnalyzer
{
};
