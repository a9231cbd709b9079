# libFuzzer targets of the device side, included by fuzz/CMakeLists.txt.

# The OPT48 driver on a pseudo-terminal scripted by the input.
dh_add_fuzzer(opt48_answer_fuzzer SOURCES opt48_answer_fuzzer.cc support/fuzz_checks.cc
              LIBS lumo_device dh_api)

# A calibration file through the reader, the writer and the reader again.
dh_add_fuzzer(calibration_file_fuzzer SOURCES calibration_file_fuzzer.cc support/fuzz_checks.cc
              LIBS calibration_file_readwriter dh_api)

# The board description: its bounded line reader and load_file().
dh_add_fuzzer(board_description_fuzzer SOURCES board_description_fuzzer.cc support/fuzz_checks.cc
              LIBS device_tree_lib dh_api)

# The boot console's reading and prompt recognition.
dh_add_fuzzer(boot_console_fuzzer SOURCES boot_console_fuzzer.cc support/fuzz_checks.cc
              LIBS kesta_dh)
