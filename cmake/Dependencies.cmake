# Every dependency comes from scripts/bootstrap: Debian packages, and
# ONNX Runtime unpacked under .deps/.
find_package(Threads REQUIRED)
find_package(hwy REQUIRED CONFIG)

set(LE_ORT_ROOT "${PROJECT_SOURCE_DIR}/.deps/onnxruntime" CACHE PATH "ONNX Runtime (headers and library)")
if(EXISTS "${LE_ORT_ROOT}/lib/libonnxruntime.so.1")
  add_library(le_onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(le_onnxruntime PROPERTIES
    IMPORTED_LOCATION "${LE_ORT_ROOT}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${LE_ORT_ROOT}/include")
else()
  message(FATAL_ERROR "ONNX Runtime not found under ${LE_ORT_ROOT}: run scripts/bootstrap")
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
# Only the command line converts audio; the library takes 16 kHz mono as is.
pkg_check_modules(SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample)

# Debian's libstb carries the stb_image and stb_image_write implementations.
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
find_library(STB_LIBRARY stb REQUIRED)
add_library(le_stb INTERFACE)
target_include_directories(le_stb INTERFACE ${STB_INCLUDE_DIR})
target_link_libraries(le_stb INTERFACE ${STB_LIBRARY})

find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Fixture tools need Debian's python modules (onnx, numpy), not a shim on PATH.
set(LE_PYTHON /usr/bin/python3 CACHE FILEPATH "Python with Debian's onnx and numpy")
