# Project-wide compile settings: warnings everywhere, optional -Werror and sanitizers.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                    -Wimplicit-fallthrough)
if(ORVANTI_WERROR)
  add_compile_options(-Werror)
endif()
if(ORVANTI_SANITIZE)
  add_compile_options(-fsanitize=${ORVANTI_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ORVANTI_SANITIZE})
endif()

# Adds a GoogleTest executable and registers its cases with CTest.
function(orvanti_add_gtest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
