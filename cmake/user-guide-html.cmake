# cmake -DCMARK=cmark-gfm -DSOURCE=docs/user-guide.md -DOUT=<build>/doc -P user-guide-html.cmake
# Writes OUT/<name>.html (user-guide.html for docs/user-guide.md), a page of its own (UTF-8, a
# style, the page's first heading as the title), with its links to the other pages made beside
# it (editors.md becomes editors.html), and copies into OUT/screenshots exactly the screenshots
# it shows, so that the folder can be installed as it is. A picture the page names but the source
# lacks stops the build: the page would show a broken image.
execute_process(COMMAND ${CMARK} --to html --extension table --extension autolink --extension strikethrough
                        ${SOURCE}
                OUTPUT_VARIABLE body RESULT_VARIABLE status ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmark-gfm could not convert ${SOURCE}: ${error}")
endif()

# Links between the pages: the pages are installed side by side, as HTML.
string(REGEX REPLACE "href=\"([a-z-]+)\\.md([#\"])" "href=\"\\1.html\\2" body "${body}")
get_filename_component(page ${SOURCE} NAME_WE)

file(STRINGS ${SOURCE} heading REGEX "^# " LIMIT_COUNT 1)
string(REGEX REPLACE "^# +" "" title "${heading}")
if(title STREQUAL "")
  set(title "VUV user guide")
endif()
string(REPLACE "&" "&amp;" title "${title}")
string(REPLACE "<" "&lt;" title "${title}")

get_filename_component(source_dir ${SOURCE} DIRECTORY)
string(REGEX MATCHALL "src=\"screenshots/[^\"/]+\"" shown "${body}")
# (Only the page with pictures owns the folder: the pages are made side by side.)
if(shown)
  file(REMOVE_RECURSE ${OUT}/screenshots)
endif()
file(MAKE_DIRECTORY ${OUT}/screenshots)
list(REMOVE_DUPLICATES shown)
foreach(reference ${shown})
  string(REGEX REPLACE "^src=\"screenshots/(.*)\"$" "\\1" name "${reference}")
  if(NOT EXISTS ${source_dir}/screenshots/${name})
    message(FATAL_ERROR "${SOURCE} shows screenshots/${name}, which is not in ${source_dir}/screenshots")
  endif()
  file(COPY ${source_dir}/screenshots/${name} DESTINATION ${OUT}/screenshots)
endforeach()

file(WRITE ${OUT}/${page}.html.part "<!DOCTYPE html>
<html lang=\"en\">
<head>
<meta charset=\"utf-8\">
<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">
<title>${title}</title>
<style>
body { font-family: \"Segoe UI\", \"Microsoft YaHei\", \"Noto Sans\", \"WenQuanYi Micro Hei\", sans-serif;
       line-height: 1.5; color: #222; background: #fff; max-width: 52em; margin: 0 auto; padding: 1em 2em; }
h1, h2, h3 { line-height: 1.2; margin-top: 1.6em; }
h1 { margin-top: 0.5em; }
code, pre { font-family: Consolas, \"DejaVu Sans Mono\", monospace; font-size: 0.92em; }
code { background: #f3f3f3; padding: 0.1em 0.3em; border-radius: 3px; }
pre { background: #f3f3f3; padding: 0.8em 1em; overflow-x: auto; border-radius: 4px; }
pre code { background: none; padding: 0; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #ccc; padding: 0.3em 0.6em; vertical-align: top; text-align: left; }
th { background: #f3f3f3; }
img { max-width: 100%; height: auto; }
</style>
</head>
<body>
${body}</body>
</html>
")
# Replaced in one step, so that a failed run never leaves half a page behind a new time stamp.
file(RENAME ${OUT}/${page}.html.part ${OUT}/${page}.html)
