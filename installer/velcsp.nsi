; velcsp-setup.exe: installs the token provider module, the device service,
; the token tool and the token manager (with its Start menu shortcut) into
; Program Files and registers the provider, with an uninstaller that
; unregisters it and removes exactly what was installed.
; /S installs (and uninstalls) silently.
; makensis -DBIN_DIR=<folder of the three programs> -DOUT_FILE=<setup.exe>
Unicode true
!include "LogicLib.nsh"

!define PRODUCT "velcsp"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The module reads the device service's program from here, in the 32-bit view.
!define SERVICE_KEY "SOFTWARE\Velcsp"
!define SERVICE_IMAGE "DeviceServiceImage"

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
  SetRegView 32
  ; Outside Program Files a new folder keeps what its parent gives (often: any
  ; user may modify). Its access list is set before anything lands in it, by a
  ; copy of the tool in the installer's own temporary folder.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tokentool.exe" "${BIN_DIR}/tokentool.exe"
  CreateDirectory "$INSTDIR"
  nsExec::ExecToLog '"$PLUGINSDIR\tokentool.exe" protect-folder "$INSTDIR"'
  Pop $0
  ${If} $0 != 0
    SetErrorLevel 1
    Abort "The access of $INSTDIR could not be restricted (tokentool exit code $0); nothing was installed."
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/velcsp.dll"
  File "${BIN_DIR}/devsvc.exe"
  File "${BIN_DIR}/tokentool.exe"
  File "${BIN_DIR}/tokenmgr.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velcsp token provider"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "2.0.0"
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ; Only the device service installed here may serve the module's pipe. A
  ; value that names another program (a bank's own device service) stays;
  ; one naming the service of an earlier installation ($1) is ours.
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}"
  ${If} $0 == ""
  ${OrIf} $0 == "$INSTDIR\devsvc.exe"
  ${OrIf} $0 == "$1\devsvc.exe"
    WriteRegStr HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}" "$INSTDIR\devsvc.exe"
  ${Else}
    DetailPrint "${SERVICE_IMAGE} names $0: kept."
  ${EndIf}
  ; The tool registers the module beside it; the module itself is not loaded,
  ; so no device service is needed yet.
  nsExec::ExecToLog '"$INSTDIR\tokentool.exe" register'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The provider was not registered (tokentool exit code $0)."
    SetErrorLevel 1
    Abort "The provider was not registered; uninstall.exe removes what was installed."
  ${EndIf}
  ; The token manager in every user's Start menu.
  SetShellVarContext all
  CreateShortcut "$SMPROGRAMS\Token Manager.lnk" "$INSTDIR\tokenmgr.exe"
SectionEnd

Section "Uninstall"
  SetRegView 32
  ; Neither needs the module loaded or the device service running.
  nsExec::ExecToLog '"$INSTDIR\tokentool.exe" unregister'
  Pop $0
  nsExec::ExecToLog '"$INSTDIR\tokentool.exe" delete-software-keys'
  Pop $0
  ; The value goes only while it names the device service installed here; the
  ; key only when nothing else is left in it.
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}"
  ${If} $0 == "$INSTDIR\devsvc.exe"
    DeleteRegValue HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}"
  ${EndIf}
  DeleteRegKey /ifempty HKLM "${SERVICE_KEY}"
  Delete "$INSTDIR\velcsp.dll"
  Delete "$INSTDIR\devsvc.exe"
  Delete "$INSTDIR\tokentool.exe"
  Delete "$INSTDIR\tokenmgr.exe"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Token Manager.lnk"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
