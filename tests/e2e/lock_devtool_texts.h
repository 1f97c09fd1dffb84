#pragma once

// Inputs and scripts of the lock screens' devtool runs (kept out of the
// test's own file, which moc reads).
inline const char *const kSeedPin = R"({"identity": {"displayName": "Mira"}, "security": {"pin": "1234", "appLock": true}})";
inline const char *const kTypePin = R"([{"click": "pin-key-1"}, {"click": "pin-key-2"}, {"click": "pin-key-3"}, {"click": "pin-key-4"}])";
inline const char *const kForgot = R"([{"click": "pin-forgot-button"}])";
inline const char *const kUnlockInput = R"({"pinLength": 4, "forgotPin": true})";
inline const char *const kVerified = R"({"pinLength": 4, "biometricEnabled": true, "deviceAuth": {"supported": true, "answer": "verified"}})";
inline const char *const kDeclined = R"({"pinLength": 4, "biometricEnabled": true, "deviceAuth": {"supported": true, "answer": "declined"}})";
inline const char *const kFailed = R"({"pinLength": 4, "biometricEnabled": true, "deviceAuth": {"supported": true, "answer": "failed"}})";
inline const char *const kUnsupported = R"({"pinLength": 4, "biometricEnabled": true, "deviceAuth": {"supported": false, "answer": "verified"}})";
inline const char *const kSetupInput = R"({"isSetup": true})";
inline const char *const kBadAnswer = R"({"deviceAuth": {"supported": true, "answer": "maybe"}})";
