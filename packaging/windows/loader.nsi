; The Windows installer: loader.exe, loader-gui.exe and board-sim.exe, a
; Start-menu entry for the dialog, an uninstaller, and optionally loader.exe
; on the PATH. Built by packaging/windows/CMakeLists.txt (makensis), with
;   -DVERSION=2.0.0 -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe>
;   -DICON=<icon> -DPATH_TOOL=<path-entry.exe>
; Silent use: setup.exe /S [/ADDTOPATH] [/D=C:\Path], uninstall.exe /S.
; What the PATH step did is shown on the finish page and written to the
; details and to $INSTDIR\setup.log.
Unicode true
Target amd64-unicode
ManifestDPIAware true
ManifestSupportedOS all
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "StrFunc.nsh"
!include "x64.nsh"
${StrStr}

!define PRODUCT "loader"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define STARTMENU_NAME "Bootloader Application"
!define SETUP_LOG "setup.log"
; path-entry.exe's statuses (packaging/windows/path_entry/path_entry.cpp).
!define PATH_CHANGED 0
!define PATH_UNCHANGED 1

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "Software\${PRODUCT}" "InstallDir"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2025 the loader authors. MIT License."

; What the PATH step did, for the finish page.
Var PathNote

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_WELCOMEPAGE_TITLE "Setting up ${PRODUCT} ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "This installs the loader's dialog (loader-gui.exe), its command line (loader.exe) and a simulated board for trying them out (board-sim.exe).$\r$\n$\r$\nClick Next to continue."
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TITLE "${PRODUCT} ${VERSION} is installed"
!define MUI_FINISHPAGE_TEXT "The programs are in $INSTDIR.$\r$\n$\r$\n$PathNote"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Run the loader's dialog"
!define MUI_FINISHPAGE_RUN_FUNCTION RunDialog
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; Shows TEXT in the details and appends it to the setup log.
!macro LogLine TEXT
  DetailPrint "${TEXT}"
  ClearErrors
  FileOpen $9 "$INSTDIR\${SETUP_LOG}" a
  ${IfNot} ${Errors}
    FileSeek $9 0 END
    FileWriteUTF16LE $9 "${TEXT}$\r$\n"
    FileClose $9
  ${EndIf}
  ClearErrors
!macroend

; Runs path-entry.exe ACTION FOLDER from the plug-ins folder: its status in
; $0, its sentence in $1.
!macro RunPathEntry ACTION FOLDER
  InitPluginsDir
  File "/oname=$PLUGINSDIR\path-entry.exe" "${PATH_TOOL}"
  nsExec::ExecToStack '"$PLUGINSDIR\path-entry.exe" ${ACTION} "${FOLDER}"'
  Pop $0
  Pop $1
  Delete "$PLUGINSDIR\path-entry.exe"
  ${Do}
    StrCpy $2 $1 1 -1
    ${If} $2 == "$\r"
    ${OrIf} $2 == "$\n"
      StrCpy $1 $1 -1
    ${Else}
      ${ExitDo}
    ${EndIf}
  ${Loop}
!macroend

Section "Programs (required)" SecPrograms
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "${STAGE}\loader.exe"
  File "${STAGE}\loader-gui.exe"
  File "${STAGE}\board-sim.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\THIRD-PARTY-NOTICES.txt"
  File "${STAGE}\README.txt"
  WriteRegStr HKLM "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} ${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The loader authors"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\loader-gui.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Start-menu entry" SecStartMenu
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\${STARTMENU_NAME}.lnk" "$INSTDIR\loader-gui.exe"
SectionEnd

; The PATH is changed by path-entry.exe, which reads and writes the value
; whole through the registry API: the installer's own strings hold 1,024
; characters, and a longer PATH read into one comes back empty.
Section /o "loader on the PATH" SecPath
  !insertmacro RunPathEntry add "$INSTDIR"
  !insertmacro LogLine "PATH: $1"
  ${If} $0 == ${PATH_CHANGED}
    ; The uninstaller removes this entry, and only it.
    WriteRegStr HKLM "Software\${PRODUCT}" "PathEntry" "$INSTDIR"
    StrCpy $PathNote "New command prompts find loader.exe on the PATH."
  ${ElseIf} $0 == ${PATH_UNCHANGED}
    StrCpy $PathNote "$INSTDIR was on the PATH already; it stays there."
  ${Else}
    StrCpy $PathNote "The PATH could not be changed and is as it was ($1). To run loader from any folder, add $INSTDIR to the PATH by hand."
    !insertmacro LogLine "$PathNote"
  ${EndIf}
SectionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPrograms} "loader.exe (the command line), loader-gui.exe (the loader's dialog) and board-sim.exe (a simulated board)."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecStartMenu} "A Start-menu entry, Bootloader Application, that opens the loader's dialog."
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} "Adds the folder to the system PATH, so that a command prompt runs loader from any folder."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The installer runs elevated; the dialog is started through Explorer, so
; that it runs as the user who is logged on, not as administrator.
Function RunDialog
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\loader-gui.exe"'
FunctionEnd

Function .onInit
  SetRegView 64
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ADDTOPATH" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${SecPath} ${SF_SELECTED}
  ${EndIf}
  ; The folder in quotes, "/D=C:\My Tools\loader": the installer's own /D=
  ; takes it only unquoted and last, and would install elsewhere without a
  ; word. Taken here; a folder that is not a full path is refused.
  ${StrStr} $1 $0 '"/D='
  ${If} $1 != ""
    StrCpy $1 $1 "" 4
    ${StrStr} $2 $1 '"'
    StrLen $3 $1
    StrLen $4 $2
    IntOp $3 $3 - $4
    StrCpy $1 $1 $3
    StrCpy $5 $1 2 1
    StrCpy $6 $1 2
    StrCpy $7 0
    ${If} $5 == ":\"
    ${OrIf} $6 == "\\"
      StrCpy $7 1
    ${EndIf}
    ${If} $2 == ""
    ${OrIf} $7 == 0
      MessageBox MB_ICONSTOP|MB_OK 'The folder "/D=$1" is not a full path such as "/D=C:\Tools\loader".' /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    StrCpy $INSTDIR $1
  ${EndIf}
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "Uninstall"
  ; The entry this installer added, and only that one. Installers before
  ; PathEntry recorded AddedToPath: their entry was the install folder.
  ReadRegStr $7 HKLM "Software\${PRODUCT}" "PathEntry"
  ReadRegDWORD $8 HKLM "Software\${PRODUCT}" "AddedToPath"
  ${If} $7 == ""
  ${AndIf} $8 == 1
    StrCpy $7 "$INSTDIR"
  ${EndIf}
  ${If} $7 != ""
    !insertmacro RunPathEntry remove "$7"
    DetailPrint "PATH: $1"
    ${If} $0 != ${PATH_CHANGED}
    ${AndIf} $0 != ${PATH_UNCHANGED}
      DetailPrint "The PATH is as it was; remove $7 from it by hand."
    ${EndIf}
  ${EndIf}
  SetShellVarContext all
  Delete "$SMPROGRAMS\${STARTMENU_NAME}.lnk"
  Delete "$INSTDIR\loader.exe"
  Delete "$INSTDIR\loader-gui.exe"
  Delete "$INSTDIR\board-sim.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\${SETUP_LOG}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\${PRODUCT}"
SectionEnd
