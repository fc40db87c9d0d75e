# The Windows packages: vuv-<version>-win64.exe, an installer with a Start menu entry, the
# .hex files' "Open with" entry and an uninstaller; and vuv-<version>-win64.zip for those who
# prefer to unpack. The programs are linked statically: nothing else goes beside them.

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION . RENAME README.txt)

set(CPACK_GENERATOR "NSIS;ZIP")
set(CPACK_PACKAGE_NAME "vuv")
set(CPACK_PACKAGE_VENDOR "VUV developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME "vuv-${PROJECT_VERSION}-win64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "VUV")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "VUV")
# The Start menu entry: bin\vuv.exe, named VUV.
set(CPACK_PACKAGE_EXECUTABLES "vuv;VUV")
set(CPACK_NSIS_DISPLAY_NAME "VUV ${PROJECT_VERSION}")
set(CPACK_NSIS_PACKAGE_NAME "VUV")
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\vuv.exe")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# The packages carry the programs without their debug information (the build keeps it).
set(CPACK_STRIP_FILES ON)
# A 64-bit installer (NSIS's amd64 stubs) for 64-bit programs: it installs into the 64-bit
# Program Files and registry, and runs where no 32-bit layer is installed (as in a Wine
# without wine32).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_MODIFY_PATH OFF)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
set(CPACK_NSIS_UNINSTALL_NAME "Uninstall")
set(vuv_icon ${PROJECT_SOURCE_DIR}/src/platform/win32/res/icon_127.ico)
if(EXISTS ${vuv_icon})
  set(CPACK_NSIS_MUI_ICON ${vuv_icon})
  set(CPACK_NSIS_MUI_UNIICON ${vuv_icon})
endif()

# .hex files: VUV is offered under "Open with" always, and becomes the program that opens
# them only when no other program has claimed them (an IDE or a programmer often has). The
# uninstaller takes back exactly what was added. NSIS strings are single-quoted here; "\\\\"
# is one backslash in the script.
set(progid "VUV.EmulationFile")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  WriteRegStr HKCR '${progid}' '' 'Emulation file (Intel HEX)'
  WriteRegStr HKCR '${progid}\\\\DefaultIcon' '' '$INSTDIR\\\\bin\\\\vuv.exe,0'
  WriteRegStr HKCR '${progid}\\\\shell\\\\open\\\\command' '' '\\\"$INSTDIR\\\\bin\\\\vuv.exe\\\" \\\"%1\\\"'
  WriteRegStr HKCR '.hex\\\\OpenWithProgids' '${progid}' ''
  ReadRegStr $0 HKCR '.hex' ''
  StrCmp $0 '' 0 +2
    WriteRegStr HKCR '.hex' '' '${progid}'
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  ReadRegStr $0 HKCR '.hex' ''
  StrCmp $0 '${progid}' 0 +2
    DeleteRegValue HKCR '.hex' ''
  DeleteRegValue HKCR '.hex\\\\OpenWithProgids' '${progid}'
  DeleteRegKey HKCR '${progid}'
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
")
include(CPack)
