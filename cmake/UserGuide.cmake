# The user guide as a web page, made at build time from docs/user-guide.md with Debian's cmark-gfm
# (GitHub's tables): ${CMAKE_BINARY_DIR}/doc/user-guide.html and beside it doc/screenshots/ with
# the screenshots it shows. The Help menu opens this page; the packages install the doc folder.
find_program(VUV_CMARK_GFM cmark-gfm)
if(NOT VUV_CMARK_GFM)
  message(FATAL_ERROR "cmark-gfm was not found: the build makes the user guide (doc/user-guide.html) "
                      "from docs/user-guide.md with it. Install the Debian package cmark-gfm "
                      "(scripts/setup.sh installs every build dependency).")
endif()

set(VUV_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
set(guide_md ${PROJECT_SOURCE_DIR}/docs/user-guide.md)
file(GLOB guide_screenshots CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/screenshots/*.png)
add_custom_command(
  OUTPUT ${VUV_DOC_DIR}/user-guide.html
  COMMAND ${CMAKE_COMMAND} -DCMARK=${VUV_CMARK_GFM} -DSOURCE=${guide_md} -DOUT=${VUV_DOC_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/user-guide-html.cmake
  DEPENDS ${guide_md} ${guide_screenshots} ${CMAKE_CURRENT_LIST_DIR}/user-guide-html.cmake
  COMMENT "Making the user guide doc/user-guide.html"
  VERBATIM)
# The editors' guide, which the user guide links to (no pictures).
set(editors_md ${PROJECT_SOURCE_DIR}/docs/editors.md)
add_custom_command(
  OUTPUT ${VUV_DOC_DIR}/editors.html
  COMMAND ${CMAKE_COMMAND} -DCMARK=${VUV_CMARK_GFM} -DSOURCE=${editors_md} -DOUT=${VUV_DOC_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/user-guide-html.cmake
  DEPENDS ${editors_md} ${CMAKE_CURRENT_LIST_DIR}/user-guide-html.cmake
  COMMENT "Making the editors' guide doc/editors.html"
  VERBATIM)
add_custom_target(user-guide ALL DEPENDS ${VUV_DOC_DIR}/user-guide.html ${VUV_DOC_DIR}/editors.html)
