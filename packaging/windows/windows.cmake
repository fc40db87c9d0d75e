# The Windows packages: vuv-<version>-win64.exe, an installer with a Start menu entry, the
# .hex files' "Open with" entry and an uninstaller; and vuv-<version>-win64.zip for those who
# prefer to unpack. The programs are linked statically: nothing else goes beside them.

# The user's README (the developers' README.md is no help to them), in Windows' line ends.
configure_file(${CMAKE_CURRENT_LIST_DIR}/README.txt.in ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION .)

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
# The licence page shows LICENSE (or LICENSE.txt) from the project's root when there is one,
# decided when the installer is built (packaging/windows/cpack-options.cmake); with none there is
# no licence page at all, never CPack's placeholder text.
configure_file(${CMAKE_CURRENT_LIST_DIR}/cpack-options.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/cpack-options.cmake)
# CMake's own installer script, less its Start menu shortcut to the uninstaller: Windows lists
# the uninstaller under Apps, and a second entry beside VUV's invites a slip.
set(nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
set(uninstall_shortcut
    "  CreateShortCut \"$SMPROGRAMS\\$STARTMENU_FOLDER\\Uninstall.lnk\" \"$INSTDIR\\@CPACK_NSIS_UNINSTALL_NAME@.exe\"\n")
file(READ ${nsis_template} template)
string(FIND "${template}" "${uninstall_shortcut}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${nsis_template} no longer creates the uninstaller's shortcut as expected: "
                      "review packaging/windows/windows.cmake")
endif()
string(REPLACE "${uninstall_shortcut}" "" template "${template}")
# The last page offers to start VUV, unchecked. The installer runs elevated, and a VUV it started
# would too, keeping its settings beside the program where a later start by the user does not
# look (it takes %APPDATA%\vuv): VUV is started through the user's shell instead, as the user.
set(finish_run_code "@CPACK_NSIS_INSTALLER_MUI_FINISHPAGE_RUN_CODE@")
string(FIND "${template}" "${finish_run_code}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${nsis_template} no longer holds ${finish_run_code}: review packaging/windows/windows.cmake")
endif()
string(REPLACE "${finish_run_code}" "!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_NOTCHECKED
!define MUI_FINISHPAGE_RUN_FUNCTION vuv_start_as_user
Function vuv_start_as_user
  Exec '\"$WINDIR\\explorer.exe\" \"$INSTDIR\\bin\\vuv.exe\"'
FunctionEnd" template "${template}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/nsis/NSIS.template.in "${template}")
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_BINARY_DIR}/nsis ${CPACK_MODULE_PATH})
set(vuv_icon ${PROJECT_SOURCE_DIR}/src/desktop/win32/res/icon_127.ico)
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
# The keys .hex and .hex\OpenWithProgids go when nothing else is left in them. The installation
# folder's key under Software goes here, with its vendor's key when empty (CPack's script would
# leave that empty key behind). The user's settings (ZUVEroz.ini beside vuv.exe, %APPDATA%\vuv,
# the virtual emulators' %LOCALAPPDATA%\vuv-emu) go only when the user says so, asked in the
# uninstaller's language (Simplified Chinese is 2052); a silent uninstall, as before an update,
# keeps them.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "
  ReadRegStr $0 HKCR '.hex' ''
  StrCmp $0 '${progid}' 0 +2
    DeleteRegValue HKCR '.hex' ''
  DeleteRegValue HKCR '.hex\\\\OpenWithProgids' '${progid}'
  DeleteRegKey /ifempty HKCR '.hex\\\\OpenWithProgids'
  DeleteRegKey /ifempty HKCR '.hex'
  DeleteRegKey HKCR '${progid}'
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
  DeleteRegKey SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}\\\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}'
  DeleteRegKey /ifempty SHCTX 'Software\\\\${CPACK_PACKAGE_VENDOR}'
  StrCpy $1 'Remove the VUV settings too?$\\\\r$\\\\n$\\\\r$\\\\nZUVEroz.ini beside vuv.exe, %APPDATA%\\\\vuv and %LOCALAPPDATA%\\\\vuv-emu'
  StrCmp $LANGUAGE 2052 0 +2
    StrCpy $1 '也删除VUV的设置吗？$\\\\r$\\\\n$\\\\r$\\\\nvuv.exe旁的ZUVEroz.ini、%APPDATA%\\\\vuv和%LOCALAPPDATA%\\\\vuv-emu'
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 '$1' /SD IDNO IDNO keep_settings
    Delete '$INSTDIR\\\\bin\\\\ZUVEroz.ini'
    ReadEnvStr $0 APPDATA
    StrCmp $0 '' +2
      RMDir /r '$0\\\\vuv'
    ReadEnvStr $0 LOCALAPPDATA
    StrCmp $0 '' +2
      RMDir /r '$0\\\\vuv-emu'
  keep_settings:
")
include(CPack)
