// Identifiers of the module's dialog templates and of their controls, shared
// by the resource script and the dialog procedures.
#pragma once

// PIN entry dialog.
#define IDD_PIN_DIALOG 131
#define IDC_PIN_PROMPT 144
#define IDC_PIN_FIELD 143
#define IDC_TRANSACTION_GROUP 1014
#define IDC_PIN_GROUP 146
#define IDC_PIN_SPARE1 138
#define IDC_PIN_SPARE2 139
#define IDC_PIN_SPARE3 142
// Created at run time: the scrolling area of the transaction lines and the
// count of its lines.
#define IDC_TRANSACTION_LINES 147
#define IDC_TRANSACTION_COUNT 148

// Device selection dialog.
#define IDD_SELECT_DEVICE 129
#define IDC_DEVICE_LIST 135

// Wait dialog shown during key-pair generation.
#define IDD_WAIT_DIALOG 130
#define IDC_WAIT_TEXT 132
