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
