# ASN.1 message modules compiled with asn1c.
#
#   halvane_asn1_module(<target> MODULE <file.asn1> [FLAGS <asn1c flags>...])
#
# One .asn1 file becomes one static PIC library <target>. asn1c runs at build
# time into <build>/<target>.gen (generated code is never committed). The same
# run is done once at configure time into <build>/<target>.probe only to learn
# the list of files asn1c writes; editing the .asn1 file re-runs configure, so
# the list always matches what the build-time run produces.
#
# Every generated name (asn_DEF_*, the runtime's ber_decode, INTEGER_free...)
# is an unprefixed global C symbol, so the library is built with hidden
# visibility: two modules linked into different shared objects of one process
# never interpose each other's types or runtime. The generated directory is
# exported as a SYSTEM include directory (the headers are C; include them
# inside extern "C"), together with the C++ helpers of target asn1_codec.
#
# Without FLAGS the module is generated with
#   -fcompound-names -fno-include-deps -fincludes-quoted -pdu=auto
# FLAGS are added to those (e.g. -fwide-types for byte-string integers).
#
# asn1c's runtime files, which it copies into every module's folder, are
# compiled once for all modules into the static library asn1_runtime.
#
# The generated files are used as asn1c writes them, with one exception: the
# runtime's CHOICE decoder gets one missing statement (see the script part
# below), because no module text can avoid a loop in the runtime.
#
# This file doubles as the build-time script that runs asn1c (cmake -P), so
# the compiler's chatter stays out of the build log unless it fails.

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: ASN1C, MODULE, OUT and FLAGS (joined with '|') are given
  # with -D for a module; OUT, SKELETONS and RUNTIME for the shared runtime.
  file(REMOVE_RECURSE "${OUT}")
  file(MAKE_DIRECTORY "${OUT}")
  if(DEFINED RUNTIME)
    # The runtime shared by every module: RUNTIME (joined with '|') names
    # the files to copy from asn1c's skeleton folder SKELETONS.
    string(REPLACE "|" ";" RUNTIME "${RUNTIME}")
    foreach(name ${RUNTIME})
      file(COPY "${SKELETONS}/${name}" DESTINATION "${OUT}")
    endforeach()
  else()
    string(REPLACE "|" ";" FLAGS "${FLAGS}")
    execute_process(
      COMMAND "${ASN1C}" ${FLAGS} "${MODULE}"
      WORKING_DIRECTORY "${OUT}"
      RESULT_VARIABLE rc
      OUTPUT_VARIABLE out
      ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "asn1c failed on ${MODULE} (${rc}):\n${out}")
    endif()
  endif()
  # The runtime's CHOICE decoder, reading the end-of-contents octets of an
  # indefinite length, spins forever on a zero octet followed by a non-zero
  # one: neither branch of its check advances or returns. No module text can
  # steer around a loop in the runtime, so the one statement that should be
  # there is put in: such input is malformed and fails to decode.
  set(choice "${OUT}/constr_CHOICE.c")
  if(EXISTS "${choice}")
    file(READ "${choice}" text)
    set(stuck "\t\t\t/* UNREACHABLE */\n")
    string(FIND "${text}" "${stuck}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "constr_CHOICE.c from ${ASN1C} no longer has the "
        "end-of-contents loop this build mends; check it and update ${CMAKE_CURRENT_LIST_FILE}")
    endif()
    string(REPLACE "${stuck}" "\t\t\tRETURN(RC_FAIL); /* <0><non-zero>: not an end of contents */\n" text "${text}")
    file(WRITE "${choice}" "${text}")
  endif()
  # Files copied from the skeleton directory may keep old times on some
  # systems; every output must be newer than the module for the build to
  # see it as up to date.
  file(GLOB produced "${OUT}/*")
  file(TOUCH ${produced})
  return()
endif()

find_program(ASN1C_EXECUTABLE asn1c REQUIRED)
set(HALVANE_ASN1C_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
set(HALVANE_ASN1C_DEBUG_OFF ${CMAKE_CURRENT_LIST_DIR}/asn1c/asn_debug_off.h)

# Files asn1c writes that are not part of a codec library.
set(HALVANE_ASN1C_SKIP converter-sample.c pdu_collection.c Makefile.am.sample)

# The folder asn1c copies its runtime files from (Debian: /usr/share/asn1c).
get_filename_component(HALVANE_ASN1C_PREFIX "${ASN1C_EXECUTABLE}" DIRECTORY)
get_filename_component(HALVANE_ASN1C_PREFIX "${HALVANE_ASN1C_PREFIX}" DIRECTORY)
set(HALVANE_ASN1C_SKELETONS "${HALVANE_ASN1C_PREFIX}/share/asn1c")
if(NOT EXISTS "${HALVANE_ASN1C_SKELETONS}/ber_decoder.c")
  message(FATAL_ERROR "asn1c's runtime files are not in ${HALVANE_ASN1C_SKELETONS}")
endif()

# How every library of generated code is compiled (a module's types and the
# shared runtime).
function(halvane_asn1_library_options target)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden
    LINKER_LANGUAGE C)
  # Generated code is not ours to keep warning-clean. Two sanitizer checks
  # are off for it, every other check stays on:
  # - shift-base: the asn1c runtime builds negative integers by left-shifting
  #   signed values (two's-complement arithmetic every supported compiler
  #   defines);
  # - nonnull-attribute: an empty OCTET STRING decoded from the constructed
  #   form has no buffer at all, and re-encoding it hands the encoder's
  #   callback that null pointer with a length of 0, which the SET OF encoder
  #   passes on to memcpy. A copy of no bytes reads nothing; a real null read
  #   would still fault under AddressSanitizer.
  target_compile_options(${target} PRIVATE -w -fno-sanitize=shift-base,nonnull-attribute)
  # The runtime's debug messages cost an snprintf per tag even when they are
  # off; this header makes them expand to nothing.
  target_compile_options(${target} PRIVATE -include ${HALVANE_ASN1C_DEBUG_OFF})
endfunction()

# asn1c copies the same runtime files (the BER, DER, PER and XER codecs, the
# primitive types) into every module's folder. They are compiled once, from a
# copy of those every module uses, into asn1_runtime, which each module links:
# built with hidden visibility like the modules, it becomes part of each
# shared object that links a module, which keeps its own copy as before.
function(halvane_asn1_runtime)
  get_property(files GLOBAL PROPERTY HALVANE_ASN1C_RUNTIME_FILES)
  list(REMOVE_DUPLICATES files)
  list(SORT files)
  set(gen ${CMAKE_BINARY_DIR}/asn1_runtime.gen)
  set(outputs)
  set(sources)
  foreach(name ${files})
    list(APPEND outputs ${gen}/${name})
    if(name MATCHES "\\.c$")
      list(APPEND sources ${gen}/${name})
    endif()
  endforeach()
  string(JOIN "|" joined ${files})
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DOUT=${gen} -DSKELETONS=${HALVANE_ASN1C_SKELETONS}
            "-DRUNTIME=${joined}" -P ${HALVANE_ASN1C_SCRIPT}
    DEPENDS ${HALVANE_ASN1C_SCRIPT}
    COMMENT "Copying the ASN.1 runtime"
    VERBATIM)
  add_library(asn1_runtime STATIC ${sources})
  halvane_asn1_library_options(asn1_runtime)
  target_include_directories(asn1_runtime PRIVATE ${gen})
endfunction()

function(halvane_asn1_module target)
  cmake_parse_arguments(ARG "" "MODULE" "FLAGS" ${ARGN})
  if(NOT ARG_MODULE)
    message(FATAL_ERROR "halvane_asn1_module(${target}): MODULE is required")
  endif()
  get_filename_component(module ${ARG_MODULE} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(flags -fcompound-names -fno-include-deps -fincludes-quoted -pdu=auto ${ARG_FLAGS})
  string(REPLACE ";" "|" flags "${flags}")
  set(probe ${CMAKE_CURRENT_BINARY_DIR}/${target}.probe)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}.gen)

  # Configure-time run: learn the file list.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${module})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DASN1C=${ASN1C_EXECUTABLE} -DMODULE=${module}
            -DOUT=${probe} "-DFLAGS=${flags}" -P ${HALVANE_ASN1C_SCRIPT}
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "halvane_asn1_module(${target}): ${out}")
  endif()
  file(GLOB names RELATIVE ${probe} ${probe}/*.c ${probe}/*.h)
  list(REMOVE_ITEM names ${HALVANE_ASN1C_SKIP})
  list(SORT names)
  set(outputs "")
  set(sources "")
  foreach(name ${names})
    list(APPEND outputs ${gen}/${name})
    if(EXISTS "${HALVANE_ASN1C_SKELETONS}/${name}")
      # asn1c's runtime: the same files for every module, compiled once
      # into asn1_runtime.
      set_property(GLOBAL APPEND PROPERTY HALVANE_ASN1C_RUNTIME_FILES ${name})
    elseif(name MATCHES "\\.c$")
      list(APPEND sources ${gen}/${name})
    endif()
  endforeach()

  # Build-time run: the files the library is compiled from.
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -DASN1C=${ASN1C_EXECUTABLE} -DMODULE=${module}
            -DOUT=${gen} "-DFLAGS=${flags}" -P ${HALVANE_ASN1C_SCRIPT}
    DEPENDS ${module} ${HALVANE_ASN1C_SCRIPT}
    COMMENT "Generating ASN.1 codecs for ${target}"
    VERBATIM)

  add_library(${target} STATIC ${sources})
  halvane_asn1_library_options(${target})
  target_link_libraries(${target} PUBLIC asn1_runtime)
  get_property(deferred GLOBAL PROPERTY HALVANE_ASN1C_RUNTIME_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY HALVANE_ASN1C_RUNTIME_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL halvane_asn1_runtime)
  endif()
  target_include_directories(${target} SYSTEM PUBLIC ${gen})
  # The C++ helpers over generated codecs (asn1_codec.h).
  target_link_libraries(${target} INTERFACE asn1_codec)
  # A module's own type files (several hundred small ones, where starting
  # the compiler costs more than the file) compile in batches. asn1c names
  # each file's statics by the member they describe and a number
  # (asn_MBR_entries_2, memb_id_constraint_1), so two types with a member of
  # the same name clash in one batch: a file joins the first batch that has
  # none of its names. (The runtime files, in asn1_runtime, define the same
  # helpers under the same names in several files: those stay one per
  # compile.)
  if(HALVANE_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    set(batches 0)
    foreach(source ${sources})
      get_filename_component(name ${source} NAME)
      file(READ ${probe}/${name} text)
      string(REGEX MATCHALL "(asn_[A-Z]+_[A-Za-z0-9_]*_[0-9]+|memb_[A-Za-z0-9_]*_[0-9]+)" ids "${text}")
      list(REMOVE_DUPLICATES ids)
      set(batch 0)
      while(TRUE)
        if(batch EQUAL batches)
          math(EXPR batches "${batches} + 1")
          set(size_${batch} 0)
        endif()
        set(free TRUE)
        if(size_${batch} GREATER_EQUAL 32)
          set(free FALSE)
        else()
          foreach(id ${ids})
            if(DEFINED taken_${batch}_${id})
              set(free FALSE)
              break()
            endif()
          endforeach()
        endif()
        if(free)
          break()
        endif()
        math(EXPR batch "${batch} + 1")
      endwhile()
      foreach(id ${ids})
        set(taken_${batch}_${id} TRUE)
      endforeach()
      math(EXPR size_${batch} "${size_${batch}} + 1")
      set_source_files_properties(${source} PROPERTIES UNITY_GROUP "types_${batch}")
    endforeach()
  endif()
endfunction()
