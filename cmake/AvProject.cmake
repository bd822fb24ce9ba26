# av_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l])
# One GoogleTest executable; every test case becomes a CTest test of its own and so
# runs in a fresh process.
function(av_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# av_add_benchmark(NAME SOURCES ... LIBS ...): built when Google Benchmark is present,
# never run as a test.
function(av_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  endif()
endfunction()

# av_add_subdirectories([FIRST dir...]): adds every subfolder of the current folder that has
# a CMakeLists.txt, in name order, the FIRST ones before the rest. A module joins the build
# once it has a CMakeLists.txt of its own.
macro(av_add_subdirectories)
  cmake_parse_arguments(_AVSD "" "" "FIRST" ${ARGN})
  file(GLOB _avsd_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _avsd_dirs)
  foreach(_avsd_first ${_AVSD_FIRST})
    list(REMOVE_ITEM _avsd_dirs ${_avsd_first})
  endforeach()
  foreach(_avsd_d ${_AVSD_FIRST} ${_avsd_dirs})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_avsd_d} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_avsd_d}/CMakeLists.txt)
      add_subdirectory(${_avsd_d})
    endif()
  endforeach()
endmacro()

# av_embed_resources(TARGET file.rc [INCLUDES dir...]): compiles a Windows resource script
# with windres (Debian's binutils-mingw-w64-x86-64) into the binary resource format and
# embeds the bytes in TARGET, registered at start as the program's resources (see
# platform/user). The script is preprocessed by the host's cpp with RC_INVOKED defined and
# the platform headers on the include path. Add it to executables: a static library would
# drop the registration.
find_program(AV_WINDRES x86_64-w64-mingw32-windres)
function(av_embed_resources target rc)
  cmake_parse_arguments(R "" "" "INCLUDES" ${ARGN})
  if(NOT AV_WINDRES)
    message(FATAL_ERROR "x86_64-w64-mingw32-windres is needed (Debian package binutils-mingw-w64-x86-64)")
  endif()
  get_filename_component(rc_abs ${rc} ABSOLUTE)
  get_filename_component(rc_dir ${rc_abs} DIRECTORY)
  get_filename_component(rc_name ${rc_abs} NAME_WE)
  string(MAKE_C_IDENTIFIER "${target}_${rc_name}" sym)
  set(res ${CMAKE_CURRENT_BINARY_DIR}/${sym}.res)
  set(src ${CMAKE_CURRENT_BINARY_DIR}/${sym}_res.cpp)
  set(inc_args --include-dir=${rc_dir} --include-dir=${PROJECT_SOURCE_DIR}/platform/include)
  foreach(d ${R_INCLUDES})
    get_filename_component(d_abs ${d} ABSOLUTE)
    list(APPEND inc_args --include-dir=${d_abs})
  endforeach()
  add_custom_command(OUTPUT ${res}
    COMMAND ${AV_WINDRES} --preprocessor=cpp --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED
            ${inc_args} -c 1252 -O res -i ${rc_abs} -o ${res}
    DEPENDS ${rc_abs}
    IMPLICIT_DEPENDS C ${rc_abs}
    COMMENT "windres ${rc}"
    VERBATIM)
  file(WRITE ${src}.in
    "// Generated: the compiled resources of ${rc}, registered as the program's own.\n"
    "#include \"platform/user.h\"\n"
    "extern \"C\" const unsigned char ${sym}_begin[];\n"
    "extern \"C\" const unsigned char ${sym}_end[];\n"
    "__asm__(\".section .rodata\\n.balign 4\\n.global ${sym}_begin\\n${sym}_begin:\\n\"\n"
    "        \".incbin \\\"${res}\\\"\\n.global ${sym}_end\\n${sym}_end:\\n.previous\\n\");\n"
    "namespace {\n"
    "struct Register {\n"
    "  Register() { avuser::RegisterResources(avuser::ProgramModule(), ${sym}_begin, size_t(${sym}_end - ${sym}_begin)); }\n"
    "} g_register;\n"
    "}  // namespace\n")
  configure_file(${src}.in ${src} COPYONLY)
  set_source_files_properties(${src} PROPERTIES OBJECT_DEPENDS ${res})
  target_sources(${target} PRIVATE ${src})
  target_link_libraries(${target} PRIVATE av_user)
endfunction()

# av_add_fuzz_target(NAME SOURCES ... MAX_LEN bytes [INCLUDES dir...] [LIBS x...]
#                    [CORPUS dir] [DICT file])
# A libFuzzer target (AV_FUZZ, clang only), named *_fuzz so that scripts/fuzz runs it. The
# sources under test are compiled into it so that they carry the coverage instrumentation.
# MAX_LEN is the largest input the target takes; scripts/fuzz runs it with that -max_len
# (libFuzzer would otherwise stop at 4096 bytes and never reach larger inputs). It is kept
# with the seed corpus and dictionary in bin/NAME.d/.
function(av_add_fuzz_target name)
  cmake_parse_arguments(F "" "MAX_LEN;CORPUS;DICT" "SOURCES;INCLUDES;LIBS" ${ARGN})
  if(NOT F_MAX_LEN)
    message(FATAL_ERROR "av_add_fuzz_target(${name}): MAX_LEN is required")
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "AV_FUZZ needs clang; ${name} is not built with ${CMAKE_CXX_COMPILER_ID}")
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${F_INCLUDES})
  target_link_libraries(${name} PRIVATE av_platform_headers ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set(_d ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${name}.d)
  file(MAKE_DIRECTORY ${_d})
  file(WRITE ${_d}/max_len "${F_MAX_LEN}\n")
  if(F_CORPUS)
    file(COPY ${F_CORPUS}/ DESTINATION ${_d}/corpus)
  endif()
  if(F_DICT)
    file(COPY ${F_DICT} DESTINATION ${_d})
  endif()
endfunction()
