// quill-realtime-check: the real-time check of quill check, in its own program, so that the
// RealtimeSanitizer runtime linked into it stays out of quill itself.
#include "tool/check/check.h"

int main(int argc, char** argv) { return quill::realtimeCheckMain(argc, argv); }
