; velcsp-setup.exe: installs the token provider module and, as chosen, the
; token tool, the token manager and the simulated-token device service into
; Program Files and registers the provider, with an uninstaller that
; unregisters it and removes exactly what was installed. On 64-bit Windows
; both modules: the 64-bit one (with the 64-bit tool and manager, which load
; it) in the install folder, the 32-bit one in its x86 subfolder, each
; registered for the programs of its kind; on 32-bit Windows the 32-bit ones
; alone.
;   velcsp-setup.exe [/S] [/SIMULATOR] [/NOTOOL] [/DEVICESERVICE=PATH] [/D=FOLDER]
;   (/? lists them)
; makensis -DBIN_DIR=<folder of the 32-bit programs> -DBIN64_DIR=<folder of the 64-bit ones>
;          -DOUT_FILE=<setup.exe>
;          -DREADME=<README.md> -DGUIDE=<integrators.md> -DEXAMPLE=<sign_transaction.c>
;          -DNOTICE=<notice.txt> [-DPUBLISHER=<name>]
Unicode true
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "Sections.nsh"
!include "x64.nsh"

!define PRODUCT "velcsp"
!define VERSION "2.0.0"
!ifndef PUBLISHER
  !define PUBLISHER "Quen"
!endif
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
; The module reads the device service's program and its log folder from
; here, in the 32-bit view.
!define SERVICE_KEY "SOFTWARE\Velcsp"
!define SERVICE_IMAGE "DeviceServiceImage"
!define LOG_FOLDER "LogFolder"
; The simulated-token service starts at each user's logon from here.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "velcsp device service"
; The process id of the device service the installer started.
!define SERVICE_PID "DeviceServicePid"
!define MENU_FOLDER "$SMPROGRAMS\velcsp"
; The 32-bit module's folder beside the 64-bit one, on 64-bit Windows.
!define X86_DIR "$INSTDIR\x86"

Name "velcsp token provider"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES\${PRODUCT}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show
LicenseData "${NOTICE}"
LicenseText "Read this notice before installing." "I &agree"

Page license
Page components
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

InstType "Customer's machine"
InstType "Integrator's test machine"

Var serviceStarted
; The full path of the bank's own device service, when the bank's installer gives it.
Var bankService

; The provider: the install folder closed to others before anything lands in
; it, the module and the README, the registration.
Section "Token provider (velcsp.dll)" SecProvider
  SectionIn RO 1 2
  SetRegView 32
  ; Outside Program Files a new folder keeps what its parent gives (often: any
  ; user may modify). Its access list is set before anything lands in it, by a
  ; copy of the tool in the installer's own temporary folder, which also does
  ; the registration (the tool itself is a component of its own).
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tokentool.exe" "${BIN_DIR}/tokentool.exe"
  CreateDirectory "$INSTDIR"
  ; Installing again over an earlier installation: its folder holds the
  ; folders this installer made.
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  StrCpy $2 ""
  ${If} $1 == $INSTDIR
    StrCpy $2 " --force"
  ${EndIf}
  nsExec::ExecToStack '"$PLUGINSDIR\tokentool.exe" protect-folder "$INSTDIR"$2'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "The access list of the install folder was not set:"
    DetailPrint "  $1"
    SetErrorLevel 1
    Abort "The access of $INSTDIR could not be restricted (tokentool exit code $0); nothing was installed."
  ${EndIf}
  DetailPrint "Install folder open to the Administrators and SYSTEM alone:"
  DetailPrint "  $INSTDIR"
  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "${BIN64_DIR}/velcsp.dll"
    SetOutPath "${X86_DIR}"
    File "${BIN_DIR}/velcsp.dll"
    SetOutPath "$INSTDIR"
  ${Else}
    File "${BIN_DIR}/velcsp.dll"
  ${EndIf}
  File "/oname=README.txt" "${README}"
  File "/oname=integrators.txt" "${GUIDE}"
  SetOutPath "$INSTDIR\examples"
  File "${EXAMPLE}"
  SetOutPath "$INSTDIR"
  SetShellVarContext all
  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\README.lnk" "$INSTDIR\README.txt"
  CreateShortCut "${MENU_FOLDER}\Integrator's guide.lnk" "$INSTDIR\integrators.txt"
  ; The module itself is not loaded, so no device service is needed yet.
  ; The tool registers each module in the registry view of its bits.
  StrCpy $2 "$INSTDIR\velcsp.dll"
  Call RegisterModule
  ${If} ${RunningX64}
    StrCpy $2 "${X86_DIR}\velcsp.dll"
    Call RegisterModule
  ${EndIf}
  ; Only the bank's device service may then serve the module's pipe.
  ${If} $bankService != ""
    WriteRegStr HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}" "$bankService"
    DetailPrint "${SERVICE_IMAGE}:"
    DetailPrint "  $bankService"
  ${EndIf}
SectionEnd

; The tool of the module beside it: the 64-bit one on 64-bit Windows.
Section "Token tool (tokentool.exe)" SecTool
  SectionIn 1 2
  SetOutPath "$INSTDIR"
  ${If} ${RunningX64}
    File "${BIN64_DIR}/tokentool.exe"
  ${Else}
    File "${BIN_DIR}/tokentool.exe"
  ${EndIf}
SectionEnd

Section "Token manager (tokenmgr.exe)" SecManager
  SectionIn 1 2
  SetOutPath "$INSTDIR"
  ; The manager of the module beside it, as the tool.
  ${If} ${RunningX64}
    File "${BIN64_DIR}/tokenmgr.exe"
  ${Else}
    File "${BIN_DIR}/tokenmgr.exe"
  ${EndIf}
  ; Every user of the machine holds tokens: the shortcut is in the common menu.
  SetShellVarContext all
  CreateDirectory "${MENU_FOLDER}"
  CreateShortCut "${MENU_FOLDER}\Token Manager.lnk" "$INSTDIR\tokenmgr.exe"
SectionEnd

; For integrators' test machines only: the simulated tokens in place of the
; bank's device service.
Section /o "Simulated-token device service (devsvc.exe, test machines)" SecSimulator
  SectionIn 2
  SetRegView 32
  ; Installing again: the service an earlier run started gives way to the
  ; one installed now (its program file is replaced).
  Call StopStartedService
  SetOutPath "$INSTDIR"
  File "${BIN_DIR}/devsvc.exe"
  ; Only the device service installed here may serve the module's pipe. A
  ; value that names another program (a bank's own device service) stays;
  ; one naming the service of an earlier installation is ours.
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}"
  ${If} $0 == ""
  ${OrIf} $0 == "$INSTDIR\devsvc.exe"
  ${OrIf} $0 == "$1\devsvc.exe"
    WriteRegStr HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}" "$INSTDIR\devsvc.exe"
  ${Else}
    DetailPrint "${SERVICE_IMAGE} names another program, kept:"
    DetailPrint "  $0"
  ${EndIf}
  WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\devsvc.exe"'
  DetailPrint "Device service started at each user's logon (Run key of the machine)."
  ; Started now, so the installed provider loads at once; the one a user runs
  ; already serves instead.
  Call StartDeviceService
SectionEnd

Section "-Uninstaller"
  SetRegView 32
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetShellVarContext all
  CreateShortCut "${MENU_FOLDER}\Uninstall.lnk" "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "velcsp token provider"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe"
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $2 $3
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  ${If} $serviceStarted != ""
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "${SERVICE_PID}" $serviceStarted
  ${EndIf}
SectionEnd

; The process id of the device service that answers this user's control
; pipe, in $0; empty when none answers.
!macro ServicePid un
Function ${un}ServicePid
  nsExec::ExecToStack '"$INSTDIR\devsvc.exe" control pid'
  Pop $1
  Pop $0
  ${If} $1 != 0
    StrCpy $0 ""
  ${Else}
    ; the answer ends in a line break
    IntOp $0 $0 + 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro ServicePid ""
!insertmacro ServicePid "un."

; Stops the device service an installation started, by the process id its
; uninstall entry notes, while it is still the one serving; services started
; at logon are left to end with it.
!macro StopStartedService un
Function ${un}StopStartedService
  ReadRegDWORD $3 HKLM "${UNINSTALL_KEY}" "${SERVICE_PID}"
  ${If} $3 == ""
    Return
  ${EndIf}
  Call ${un}ServicePid
  ${If} $0 != $3
    Return
  ${EndIf}
  System::Call 'kernel32::OpenProcess(i 0x00100001, i 0, i r3) p.r4'
  ${If} $4 P<> 0
    System::Call 'kernel32::TerminateProcess(p r4, i 0)'
    System::Call 'kernel32::WaitForSingleObject(p r4, i 10000)'
    System::Call 'kernel32::CloseHandle(p r4)'
    DeleteRegValue HKLM "${UNINSTALL_KEY}" "${SERVICE_PID}"
    DetailPrint "Device service stopped (process $3)."
  ${EndIf}
FunctionEnd
!macroend
!insertmacro StopStartedService ""
!insertmacro StopStartedService "un."

; Registers the module $2 for CryptoAPI with the installer's copy of the tool.
Function RegisterModule
  nsExec::ExecToStack '"$PLUGINSDIR\tokentool.exe" register "$2"'
  Pop $0
  Pop $1
  ${If} $0 != 0
    DetailPrint "The provider was not registered (tokentool exit code $0):"
    DetailPrint "  $1"
    SetErrorLevel 1
    Abort "The provider was not registered; uninstall.exe removes what was installed."
  ${EndIf}
  DetailPrint "Provider registered for CryptoAPI:"
  DetailPrint "  $2"
FunctionEnd

Function StartDeviceService
  Call ServicePid
  ${If} $0 != ""
    DetailPrint "A device service runs already (process $0): not started again."
    Return
  ${EndIf}
  Exec '"$INSTDIR\devsvc.exe"'
  ; Its control pipe answers once it serves.
  ${For} $2 1 100
    Sleep 100
    Call ServicePid
    ${If} $0 != ""
      StrCpy $serviceStarted $0
      DetailPrint "Device service started (process $0)."
      Return
    ${EndIf}
  ${Next}
  DetailPrint "The device service did not start; it starts at the next logon."
FunctionEnd

Function .onInit
  ; The 64-bit Program Files on 64-bit Windows, unless /D chose a folder.
  ${If} ${RunningX64}
  ${AndIf} $INSTDIR == "$PROGRAMFILES\${PRODUCT}"
    StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/?" $R1
  ${IfNot} ${Errors}
    MessageBox MB_OK|MB_ICONINFORMATION "velcsp-setup.exe [/S] [/SIMULATOR] [/NOTOOL] [/DEVICESERVICE=PATH] [/D=FOLDER]$\r$\n$\r$\n\
/S$\tinstall without questions$\r$\n\
/SIMULATOR$\talso the simulated-token device service (test machines)$\r$\n\
/NOTOOL$\twithout the token tool$\r$\n\
/DEVICESERVICE=PATH$\tonly the bank's device service at PATH may serve the module$\r$\n\
/D=FOLDER$\tinstall into FOLDER (last, without quotes)$\r$\n$\r$\n\
uninstall.exe /S removes it all without questions." /SD IDOK
    SetErrorLevel 0
    Quit
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SIMULATOR" $R1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${SecSimulator}
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/DEVICESERVICE=" $R1
  ${IfNot} ${Errors}
    StrCpy $bankService $R1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/NOTOOL" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${SecTool}
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetRegView 32
  Call un.StopStartedService
  DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
  ; Neither needs the module loaded or the device service running; the
  ; uninstaller's own copy of the tool does them.
  InitPluginsDir
  File "/oname=$PLUGINSDIR\tokentool.exe" "${BIN_DIR}/tokentool.exe"
  nsExec::ExecToStack '"$PLUGINSDIR\tokentool.exe" unregister "$INSTDIR\velcsp.dll"'
  Pop $0
  Pop $1
  ${If} ${FileExists} "${X86_DIR}\velcsp.dll"
    nsExec::ExecToStack '"$PLUGINSDIR\tokentool.exe" unregister "${X86_DIR}\velcsp.dll"'
    Pop $0
    Pop $1
  ${EndIf}
  nsExec::ExecToStack '"$PLUGINSDIR\tokentool.exe" delete-software-keys'
  Pop $0
  Pop $1
  ; Where the system keeps the software providers' machine keys apart by
  ; bits (Wine does, in its registry), the 64-bit module's go with the
  ; 64-bit tool.
  ${If} ${RunningX64}
    File "/oname=$PLUGINSDIR\tokentool64.exe" "${BIN64_DIR}/tokentool.exe"
    nsExec::ExecToStack '"$PLUGINSDIR\tokentool64.exe" delete-software-keys'
    Pop $0
    Pop $1
  ${EndIf}
  DetailPrint "Provider unregistered, its software key containers deleted."
  ; The value goes only while it names the device service installed here; the
  ; support log's folder goes with the product; the key only when nothing
  ; else is left in it.
  ReadRegStr $0 HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}"
  ${If} $0 == "$INSTDIR\devsvc.exe"
    DeleteRegValue HKLM "${SERVICE_KEY}" "${SERVICE_IMAGE}"
  ${EndIf}
  DeleteRegValue HKLM "${SERVICE_KEY}" "${LOG_FOLDER}"
  DeleteRegKey /ifempty HKLM "${SERVICE_KEY}"
  SetShellVarContext all
  Delete "${MENU_FOLDER}\README.lnk"
  Delete "${MENU_FOLDER}\Integrator's guide.lnk"
  Delete "${MENU_FOLDER}\Token Manager.lnk"
  Delete "${MENU_FOLDER}\Uninstall.lnk"
  RMDir "${MENU_FOLDER}"
  Delete "$INSTDIR\velcsp.dll"
  Delete "${X86_DIR}\velcsp.dll"
  RMDir "${X86_DIR}"
  Delete "$INSTDIR\devsvc.exe"
  Delete "$INSTDIR\tokentool.exe"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\integrators.txt"
  Delete "$INSTDIR\examples\sign_transaction.c"
  RMDir "$INSTDIR\examples"
  Delete "$INSTDIR\tokenmgr.exe"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: files the user put there stay.
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
