# Turns the PEM root certificate named by PEM into OUT, a C++ source that
# defines CA_DATA (DER) and CA_LEN, and CA_IS_TEST_ROOT from TEST_ROOT (1 for
# the test root the build makes, else 0). Run with cmake -P at build time.
if(TEST_ROOT)
  set(is_test_root 1)
else()
  set(is_test_root 0)
endif()
file(READ "${PEM}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${pem}")
list(LENGTH begins count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${PEM} must hold exactly one certificate (found ${count})")
endif()
set(der "${OUT}.der")
execute_process(
  COMMAND "${CERTTOOL}" --certificate-info --infile "${PEM}" --outder --outfile "${der}"
  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read ${PEM}: ${err}")
endif()
file(READ "${der}" hex HEX)
file(REMOVE "${der}")
# Sixteen bytes per line.
string(LENGTH "${hex}" hexlen)
set(bytes "")
set(pos 0)
while(pos LESS hexlen)
  string(SUBSTRING "${hex}" ${pos} 32 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," chunk "${chunk}")
  string(APPEND bytes "    ${chunk}\n")
  math(EXPR pos "${pos} + 32")
endwhile()
file(WRITE "${OUT}.tmp" "// Generated from ${PEM}: the only trust anchor of TLS sessions.
#include \"vexlorns.h\"

extern \"C\" {
const unsigned char CA_DATA[] = {
${bytes}};
const unsigned int CA_LEN = sizeof(CA_DATA);
const int CA_IS_TEST_ROOT = ${is_test_root};
}
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
