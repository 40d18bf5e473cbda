# Builds that instrument the whole core: ThreadSanitizer for the threaded parts and their tests,
# and libFuzzer (clang only) for the fuzz targets in tests/fuzz, under ASan.
option(TARNEL_TSAN "Build with ThreadSanitizer" OFF)
option(TARNEL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(TARNEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Asio fences around every handler it runs, which ThreadSanitizer does not model (GCC says so
  # at each one); its hand-over of handlers between threads goes through the scheduler's
  # mutex, which it does see.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()

if(TARNEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TARNEL_FUZZ needs clang (use the fuzz preset)")
  endif()
  # Asio knows clang's coroutines only by the feature macro of the Coroutines TS.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1)
  # Clang 14 cannot emit debug information, the coverage PC table or UBSan's checks for our
  # coroutines ("Cannot represent a difference across sections"), hence no -g in the preset.
  # libFuzzer needs only the counters; UBSan runs over the same code in the asan preset.
  add_compile_options(-fsanitize=fuzzer-no-link,address -fno-sanitize-coverage=pc-table
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()
