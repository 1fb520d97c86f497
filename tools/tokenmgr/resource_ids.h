// Identifiers of the manager's dialog templates, controls and menu commands,
// shared by the resource script, the window code and the tests.
#pragma once

// The main window.
#define IDD_MAIN 100
#define IDC_TOKENS_LABEL 1001
#define IDC_TOKEN_LIST 1002
#define IDC_PIN_GROUP 1003
#define IDC_USER_PIN_LABEL 1004
#define IDC_USER_PIN_STATE 1005
#define IDC_SO_PIN_LABEL 1006
#define IDC_SO_PIN_STATE 1007
#define IDC_CHANGE_PIN 1008
#define IDC_ADVANCED 1009
#define IDC_CERT_GROUP 1010
#define IDC_CERT_LIST 1011
#define IDC_SUBJECT_LABEL 1012
#define IDC_SUBJECT 1013
#define IDC_ISSUER_LABEL 1014
#define IDC_ISSUER 1015
#define IDC_VALIDITY_LABEL 1016
#define IDC_VALIDITY 1017
#define IDC_THUMBPRINT_LABEL 1018
#define IDC_THUMBPRINT 1019
#define IDC_REGISTERED_LABEL 1020
#define IDC_REGISTERED 1021
#define IDC_VIEW 1022
#define IDC_EXPORT 1023
#define IDC_REGISTER 1024
#define IDC_UNREGISTER 1025
#define IDC_STATUS 1026
// The advanced menu's command.
#define IDM_CHANGE_SO_PIN 1100

// The PIN change dialog.
#define IDD_PIN_CHANGE 101
#define IDC_PIN_TOKEN 1201
#define IDC_CURRENT_LABEL 1202
#define IDC_CURRENT_PIN 1203
#define IDC_NEW_LABEL 1204
#define IDC_NEW_PIN 1205
#define IDC_AGAIN_LABEL 1206
#define IDC_AGAIN_PIN 1207
#define IDC_PIN_HINT 1208
#define IDC_PIN_TRIES 1209
