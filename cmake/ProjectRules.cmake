# Build rules shared by every folder.
#
# Each source folder is one library whose sources are found by glob, so a new class pair needs no
# CMake change. A folder may add a `module.cmake` beside its sources for what a glob cannot say:
# the libraries it links and the system packages it needs.

set(PROJECT_WARNINGS -Wall -Wextra -Wformat=2 -Wno-unused-parameter)
if(VESK_WERROR)
  list(APPEND PROJECT_WARNINGS -Werror)
endif()

if(VESK_SANITIZE)
  string(REPLACE ";" "," _san "${VESK_SANITIZE}")
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_san})
endif()
if(VESK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# A build from nothing links every test binary and bench once per tree; lld does that in a fraction
# of the default linker's time, so it links whenever the compiler can drive it.
option(VESK_LLD "Link with lld when the compiler accepts it" ON)
if(VESK_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VESK_HAVE_LLD)
  if(VESK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Test sources: the warnings, and in the optimised build -Og, which compiles the large batches of
# test bodies in far less time than -O2; the libraries under test keep the build's optimisation.
# The sanitizer and fuzzing trees keep the level they set for everything.
set(PROJECT_TEST_OPTIONS ${PROJECT_WARNINGS})
if(NOT VESK_SANITIZE AND NOT VESK_FUZZ)
  list(APPEND PROJECT_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# project_glob_sources(<out> <folder> [RECURSE]): the .cpp files of a folder.
function(project_glob_sources out folder)
  if(ARGN STREQUAL "RECURSE")
    file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  else()
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  endif()
  set(${out} ${_src} PARENT_SCOPE)
endfunction()

# project_add_folder_library(<target> <folder>): one static library for a folder and all below it
# (an INTERFACE library while the folder has no sources yet).
function(project_add_folder_library target folder)
  project_glob_sources(_src ${folder} RECURSE)
  # A folder's main.cpp belongs to its executable, not to its library.
  list(FILTER _src EXCLUDE REGEX "/main\\.cpp$")
  # The shell is an object library: classes found by name at run time must not be dropped by the
  # linker the way unreferenced members of a static archive are.
  set(_kind STATIC)
  if(target STREQUAL "shell")
    set(_kind OBJECT)
  endif()
  if(_src)
    add_library(${target} ${_kind} ${_src})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${PROJECT_WARNINGS})
    target_link_libraries(${target} PUBLIC Threads::Threads)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
  endif()
endfunction()

# project_link(<target> <deps...>): links whether the target is static or still an interface.
function(project_link target)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${target} INTERFACE ${ARGN})
  else()
    target_link_libraries(${target} PUBLIC ${ARGN})
  endif()
endfunction()

# The platform folders, each its own library `platform_<name>`, in dependency order.
set(PROJECT_PLATFORM_FOLDERS foundation dispatch crypto system cfnetwork urlsession vxkernel vxsubstrate appkit vxui)
function(project_add_platform_libraries)
  foreach(p IN LISTS PROJECT_PLATFORM_FOLDERS)
    project_add_folder_library(platform_${p} platform/${p})
    if(EXISTS ${CMAKE_SOURCE_DIR}/platform/${p}/module.cmake)
      include(${CMAKE_SOURCE_DIR}/platform/${p}/module.cmake)
    endif()
  endforeach()
endfunction()

# project_add_test_folder(<folder> <libs...>): tests/<folder>/*Test.cpp become one binary per
# label. A file's label comes from its name: *ConcurrencyTest.cpp "concurrency", *E2ETest.cpp
# "e2e", *PeersTest.cpp "peers", *SlowTest.cpp "slow", any other *Test.cpp "unit".
function(project_add_test_folder folder)
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT _all)
    return()
  endif()
  string(REPLACE "/" "_" _base ${folder})
  set(_labels unit concurrency e2e peers slow)
  foreach(label IN LISTS _labels)
    set(_files "")
    foreach(f IN LISTS _all)
      get_filename_component(_n ${f} NAME)
      set(_l unit)
      if(_n MATCHES "ConcurrencyTest\\.cpp$")
        set(_l concurrency)
      elseif(_n MATCHES "E2ETest\\.cpp$")
        set(_l e2e)
      elseif(_n MATCHES "PeersTest\\.cpp$")
        set(_l peers)
      elseif(_n MATCHES "SlowTest\\.cpp$")
        set(_l slow)
      elseif(NOT _n MATCHES "Test\\.cpp$")
        set(_l helper)
      endif()
      if(_l STREQUAL label OR _l STREQUAL "helper")
        list(APPEND _files ${f})
      endif()
    endforeach()
    set(_has_test FALSE)
    foreach(f IN LISTS _files)
      if(f MATCHES "Test\\.cpp$")
        set(_has_test TRUE)
      endif()
    endforeach()
    if(NOT _has_test)
      continue()
    endif()
    set(_bin test_${_base}_${label})
    add_executable(${_bin} ${_files})
    # One target per label builds just the binaries of that label (the ThreadSanitizer pass runs
    # only the concurrency tests, so it need not build the rest).
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${_bin})
    target_compile_options(${_bin} PRIVATE ${PROJECT_TEST_OPTIONS})
    target_link_libraries(${_bin} PRIVATE ${ARGN} test_support GTest::gmock GTest::gtest_main)
    target_precompile_headers(${_bin} REUSE_FROM test_pch)
    # A binary whose tests use the cloud store peers requires the fixture that shares one set of
    # them (tests/CMakeLists.txt) and is told where its state file is.
    set(_environment "PROJECT_SOURCE_DIR=${CMAKE_SOURCE_DIR};PROJECT_BINARY_DIR=${CMAKE_BINARY_DIR}")
    set(_fixture "")
    if(PROJECT_CLOUD_PEERS_STATE)
      foreach(f IN LISTS _files)
        file(STRINGS ${f} _uses REGEX "#include \"tests/support/CloudStorePeers\\.h\"")
        if(_uses)
          string(APPEND _environment ";VESK_SHARED_CLOUD_PEERS=${PROJECT_CLOUD_PEERS_STATE}")
          set(_fixture FIXTURES_REQUIRED cloud_store_peers)
          break()
        endif()
      endforeach()
    endif()
    if(VESK_UNIT_TESTS_PER_BINARY AND label STREQUAL "unit")
      # Each process of a sanitizer build costs a few tenths of a second before its first test, more
      # than most unit tests take: the unit binaries run whole, in an order shuffled on every run
      # (the seed is the first line of the output), which also shows that no test needs another. The
      # longest of them take as long as the slowest single tests, so they start first.
      add_test(NAME ${_bin} COMMAND ${_bin} --gtest_shuffle)
      set_tests_properties(${_bin} PROPERTIES LABELS ${label} TIMEOUT 600 COST 50 ${_fixture} ENVIRONMENT "${_environment}")
      continue()
    endif()
    # The discovered tests' properties reach ctest through three list expansions (gtest_discover_tests
    # and its generated script, CMake 3.25's), each of which undoes one level of escaping: the
    # variables' separators are escaped three times over, or ENVIRONMENT would keep only the first.
    string(REPEAT "\\" 7 _escape)
    string(REPLACE ";" "${_escape};" _environment "${_environment}")
    gtest_discover_tests(${_bin}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label} TIMEOUT 300 ${_fixture} ENVIRONMENT "${_environment}")
  endforeach()
endfunction()
