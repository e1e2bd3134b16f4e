; SPDX-License-Identifier: GPL-2.0-or-later
; The Windows installer, built by scripts/build-windows with Debian's makensis:
;   makensis -DVERSION=X.Y.Z -DSTAGE=DIR -DOUTFILE=FILE packaging/windows/starwriter.nsi
; STAGE holds what is installed, in files\ (the exe, libxmp.dll, README.txt, licences\),
; the icon, and the two lists the build script writes of them: files.nsh (installing) and
; remove.nsh (removing, file by file, so that the uninstaller deletes only what the
; installer put there). SIZE_KB is what they take on disk, for the installed apps list.
; Into Program Files, with a Start-menu shortcut and an entry in Settings' installed apps;
; /S installs and uninstalls silently.

!macro required NAME
  !ifndef ${NAME}
    !error "makensis -D${NAME}=... is missing (scripts/build-windows gives VERSION, STAGE, OUTFILE, SIZE_KB)"
  !endif
!macroend
!insertmacro required VERSION
!insertmacro required STAGE
!insertmacro required OUTFILE
!insertmacro required SIZE_KB

; A 64-bit installer: the default 32-bit stub does not start in a 64-bit-only Wine.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!define APP starwriter
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP}"

Name "${APP} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${APP}"
InstallDirRegKey HKLM "Software\${APP}" "InstallDir"
RequestExecutionLevel admin
BrandingText "${APP} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} ${VERSION} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "GNU General Public License, version 2 or later"

!include "MUI2.nsh"
!define MUI_ICON "${STAGE}\starwriter.ico"
!define MUI_UNICON "${STAGE}\starwriter.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_LICENSE "${STAGE}\files\licences\starwriter.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\starwriter.exe"
!define MUI_FINISHPAGE_SHOWREADME "$INSTDIR\README.txt"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Function un.onInit
  SetRegView 64
  SetShellVarContext all
FunctionEnd

Section "starwriter"
  SetOutPath "$INSTDIR"
  !include "${STAGE}\files.nsh"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcut starts in the install folder; screenshots go to the Pictures folder when
  ; that one cannot be written.
  CreateShortcut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\starwriter.exe" "" "$INSTDIR\starwriter.exe" 0

  WriteRegStr HKLM "Software\${APP}" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\starwriter.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "the starwriter developers"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
SectionEnd

Section "Uninstall"
  !include "${STAGE}\remove.nsh"
  Delete "$INSTDIR\uninstall.exe"
  ; Only empty folders go: whatever else the user put there stays.
  RMDir "$INSTDIR\licences"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${APP}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\${APP}"
SectionEnd
