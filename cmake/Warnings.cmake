# Warnings every build shows; the ci preset makes them errors (CMAKE_COMPILE_WARNING_AS_ERROR).
# Beyond -Wall -Wextra, the ones that catch real faults and that the code passes cleanly.
# Left out: -Wshadow (coroutine lambdas take copies under their parameters' names on purpose),
# -Wuseless-cast (casts that are only useless on this platform), -Wnull-dereference (false
# reports inside nlohmann::json at -O2).
set(TARNEL_EXTRA_WARNINGS
  -Wpedantic -Wnon-virtual-dtor -Woverloaded-virtual -Wsuggest-override -Wformat=2
  -Wimplicit-fallthrough -Wmisleading-indentation -Wredundant-decls -Wundef -Wvla)
set(TARNEL_EXTRA_GNU_WARNINGS -Wduplicated-cond -Wduplicated-branches -Wlogical-op)
add_compile_options(
  "$<$<COMPILE_LANGUAGE:CXX>:${TARNEL_EXTRA_WARNINGS}>"
  "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:${TARNEL_EXTRA_GNU_WARNINGS}>")
