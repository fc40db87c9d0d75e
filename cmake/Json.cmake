# nlohmann-json (Debian's nlohmann-json3-dev) is header-only. The Windows build cross-compiles,
# so it cannot put the host's /usr/include on its path: it gets a folder of its own that holds
# only a link to the library's headers.
find_path(VUV_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
add_library(vuv_json INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(json_dir ${CMAKE_BINARY_DIR}/json-include)
  file(MAKE_DIRECTORY ${json_dir})
  file(CREATE_LINK ${VUV_JSON_INCLUDE}/nlohmann ${json_dir}/nlohmann SYMBOLIC)
  target_include_directories(vuv_json SYSTEM INTERFACE ${json_dir})
else()
  target_include_directories(vuv_json SYSTEM INTERFACE ${VUV_JSON_INCLUDE})
endif()
