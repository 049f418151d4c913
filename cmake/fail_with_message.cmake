# Fails, saying MESSAGE: the test that stands for a test suite that could
# not be built says why.
# Usage: cmake -DMESSAGE=text -P fail_with_message.cmake
message(FATAL_ERROR "${MESSAGE}")
