# The WebRTC archive carries its own OpenH264 1.9 objects. Our encoder must run the
# system 2.3 library, which only happens when it comes first on the link line.
# Prove it once at configure time with the same link order the agent uses.
set(_probe_dir ${CMAKE_BINARY_DIR}/openh264-check)
file(WRITE ${_probe_dir}/check.cpp [=[
#include <wels/codec_api.h>
#include <cstdio>
int main() {
  OpenH264Version v = WelsGetCodecVersion();
  std::printf("%u.%u.%u", v.uMajor, v.uMinor, v.uRevision);
  return (v.uMajor == 2 && v.uMinor == 3) ? 0 : 1;
}
]=])
try_run(_oh_run _oh_compile
  SOURCES ${_probe_dir}/check.cpp
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${OPENH264_INCLUDE_DIRS}"
  LINK_LIBRARIES ${OPENH264_LINK_LIBRARIES} tg_owt::tg_owt
  COMPILE_OUTPUT_VARIABLE _oh_compile_out
  RUN_OUTPUT_VARIABLE _oh_version)
if(NOT _oh_compile)
  message(FATAL_ERROR "OpenH264 check did not build:\n${_oh_compile_out}")
endif()
if(NOT _oh_run EQUAL 0)
  message(FATAL_ERROR "The encoder links OpenH264 ${_oh_version}, not the system 2.3 library")
endif()
message(STATUS "Encoder links the system OpenH264 ${_oh_version}")
