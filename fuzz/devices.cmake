# libFuzzer targets of the device side, included by fuzz/CMakeLists.txt.

# The OPT48 driver on a pseudo-terminal scripted by the input.
dh_add_fuzzer(opt48_answer_fuzzer SOURCES opt48_answer_fuzzer.cc support/fuzz_checks.cc
              LIBS lumo_device dh_api)
