; velcsp-setup.exe: installs the token provider module, the device service and
; the token tool into Program Files and registers the provider, with an
; uninstaller that unregisters it and removes exactly what was installed.
; /S installs (and uninstalls) silently.
; makensis -DBIN_DIR=<folder of the three programs> -DOUT_FILE=<setup.exe>
Unicode true
!include "LogicLib.nsh"

!define PRODUCT "velcsp"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"

Name "velcsp token provider"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/velcsp.dll"
  File "${BIN_DIR}/devsvc.exe"
  File "${BIN_DIR}/tokentool.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velcsp token provider"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "2.0.0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; The tool registers the module beside it; the module itself is not loaded,
  ; so no device service is needed yet.
  nsExec::ExecToLog '"$INSTDIR\tokentool.exe" register'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The provider was not registered (tokentool exit code $0)."
    SetErrorLevel 1
    Abort "The provider was not registered; uninstall.exe removes what was installed."
  ${EndIf}
SectionEnd

Section "Uninstall"
  ; Neither needs the module loaded or the device service running.
  nsExec::ExecToLog '"$INSTDIR\tokentool.exe" unregister'
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\tokentool.exe" delete-software-keys'
  Pop $0
  Delete "$INSTDIR\velcsp.dll"
  Delete "$INSTDIR\devsvc.exe"
  Delete "$INSTDIR\tokentool.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
