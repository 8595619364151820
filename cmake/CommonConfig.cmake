# The flags every target of the project builds with, in one place. Sources under src/ also take
# velko_strict: no implicit conversion of a C string pointer to QString (literals, which are
# ASCII by construction, may still stand for one), string concatenation built at once, and Qt's
# Q_SIGNALS / Q_SLOTS / Q_EMIT instead of keywords that GLib's headers use as names.
option(VELKO_WERROR "Treat warnings as errors (on in CI)" "$ENV{CI}")

add_library(velko_common INTERFACE)
target_compile_options(velko_common INTERFACE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wold-style-cast)
if(VELKO_WERROR)
    target_compile_options(velko_common INTERFACE -Werror)
endif()
# Sanitizers apply to every target, the tests' and benchmarks' included. A fuzzing build
# instruments everything for coverage as well; only its fuzz targets link libFuzzer's main.
if(VELKO_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "VELKO_FUZZ needs clang (CXX=clang++)")
    endif()
    # clang 14 cannot emit the function-type check next to coverage in coroutines.
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                        -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
elseif(VELKO_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
elseif(VELKO_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
endif()

# gold links the many test programs with their debug information in a third of GNU ld's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold VELKO_HAVE_GOLD)
if(VELKO_HAVE_GOLD)
    add_link_options(-fuse-ld=gold)
endif()

add_library(velko_strict INTERFACE)
target_link_libraries(velko_strict INTERFACE velko_common)
target_compile_definitions(velko_strict INTERFACE QT_RESTRICTED_CAST_FROM_ASCII QT_USE_QSTRINGBUILDER
                                                     QT_NO_KEYWORDS)
