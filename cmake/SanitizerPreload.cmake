# Programs from outside the project (modutil, openvpn, pkcs11-tool, p11tool)
# are not built with the sanitizers, yet they load our PKCS#11 module, which
# is. A test that starts such a program preloads the sanitizers' runtime into
# it: halvane_sanitizer_preload(<target>) gives the test target the
# definition SANITIZER_PRELOAD="<libasan>:<libubsan>" in a sanitized build,
# and nothing otherwise (the test then preloads nothing).
function(halvane_sanitizer_preload target)
  if(NOT HALVANE_SANITIZE)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang's shared address sanitizer runtime holds the undefined-behaviour
    # sanitizer's handlers too.
    target_compile_definitions(${target} PRIVATE
      SANITIZER_PRELOAD="${HALVANE_SANITIZER_RUNTIME}")
    return()
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE ubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  target_compile_definitions(${target} PRIVATE
    SANITIZER_PRELOAD="${asan}:${ubsan}")
endfunction()
