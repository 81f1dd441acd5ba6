# The audio intake of voice input: a 3,200-byte push into a live recording
# against a plain copy of the same bytes. The Node side of `pushAudio` is
# bench/speech_push.mjs.
corvane_bench(bench_speech SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench_speech.cpp DEPS desktop_speech)
