# Execution capture, read wake-ups, base64 file reads and execution memory.
corvane_bench(bench_machine SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_machine.cpp DEPS runner_machine OpenSSL::Crypto)
