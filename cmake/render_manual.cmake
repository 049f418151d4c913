# Renders the manual page as plain text for the Windows package: ASCII,
# without escape sequences or overstriking, with CR LF line ends, so that
# Notepad and `type` show it as it is. Fails on any warning of groff's.
# Usage: cmake -DGROFF=path -DMAN_PAGE=path -DOUTPUT=path -P render_manual.cmake
execute_process(COMMAND ${GROFF} -man -Tascii -P-c -P-b -P-u -ww ${MAN_PAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
if(NOT status EQUAL 0 OR NOT warnings STREQUAL "" OR text STREQUAL "")
  message(FATAL_ERROR "groff -man -Tascii ${MAN_PAGE} (status ${status}):\n${warnings}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
