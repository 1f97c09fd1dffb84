#pragma once

// JSON texts of the devtool tests (kept out of the file moc reads).

inline const char *const kSeedInput = R"({"readability": true, "identity": {"displayName": "Mira", "usernameCustom": true},
 "security": {"pin": "1234", "appLock": false, "biometric": true, "authSeal": false, "recoveryPhrase": "alpha beta", "authSecret": "JBSWY3DPEHPK3PXP"},
 "contacts": [{"id": "u-bob", "displayName": "Bob", "category": "Work"}, {"id": "u-eve", "displayName": "Eve"}],
 "contactCategories": ["Work", "Family"],
 "chats": [{"id": "direct:u-bob", "title": "Bob", "contactId": "u-bob", "pinned": true}, {"id": "g-1", "title": "Team", "category": "Work"}],
 "chatCategories": ["Work"],
 "messages": [{"id": "m1", "chatId": "g-1", "senderId": "u-bob", "body": "hi", "createdAt": "2026-01-02T10:00:00.000Z", "type": "text"},
              {"id": "m2", "chatId": "g-1", "senderId": "local", "body": "hello", "createdAt": "2026-01-02T10:01:00.000Z", "type": "text", "submittedAt": "2026-01-02T10:01:01.000Z"}],
 "unread": {"g-1": 2}, "drafts": {"g-1": "draft text"}, "starred": {"g-1": ["m1"]}, "undoSend": true})";
inline const char *const kSeededAll = R"({"seeded":["identity","security","contacts","contactCategories","chats","chatCategories","messages","unread","drafts","starred","undoSend","readability"]})";
inline const char *const kSecondSeed = R"({"contacts": [{"id": "u-eve", "displayName": "Eve"}], "messages": []})";
inline const char *const kUnknownMember = R"({"identity": {}, "themes": []})";
inline const char *const kWrongType = R"({"unread": {"g": "two"}})";
inline const char *const kUnknownSecurityMember = R"({"security": {"password": "x"}})";
inline const char *const kRefusedMessage = R"({"messages": [{"id": "m1", "chatId": " ", "senderId": "a", "body": "x"}]})";
inline const char *const kDirectWithoutContact = R"({"chats": [{"id": "direct:x", "title": "X"}]})";
inline const char *const kStepsHead = R"([
            {"dump": "start"},
            {"present": {"route": "/privacy", "input": {"title": "Privacy"}, "maxWidth": 600}},
            {"advanceMs": 120},
            {"dump": "entering"},
            {"advanceMs": 200},
            {"click": "sample-switch"},
            {"longPress": "Notifications"},
            {"secondaryClick": "Notifications"},
            {"dump": "beforeWheel"},
            {"wheel": ["Nothing here yet", -240]},
            {"dump": "afterWheel"},
            {"drag": ["sample-tile", 0, 35]},
            {"waitMs": 5},
            {"key": [null, "Tab"]},
            {"png": ")";
inline const char *const kStepsTail = R"("},
            {"dump": "card"},
            {"a11yAction": ["Close", "Press"]},
            {"advanceMs": 300},
            {"resize": [600, 700]},
            {"lifecycle": "resumed"},
            {"route": "/chats"},
            {"dump": "narrow"}
        ])";
inline const char *const kHomeInput = R"({"title":"Home"})";
inline const char *const kDialogScript = R"js([{"type": ["Reason (optional)", "spam"]}, {"dump": "typed"}, {"key": [null, "Ctrl+A"]}, {"key": [null, "Ctrl+C"]}, {"dump": "copied"}, {"key": [null, "Return"]}])js";
inline const char *const kSnackScript = R"([{"advanceMs": 3999}, {"dump": "before"}, {"advanceMs": 1}])";
inline const char *const kSnackInput = R"({"text":"Saved.","action":"Undo"})";
inline const char *const kLockedSeed = R"({"identity": {"displayName": "Mira"}, "security": {"pin": "1234", "appLock": true}})";
inline const char *const kRootScript = R"([{"route": "/chats"}, {"dump": "locked"}, {"present": {"route": "/privacy"}}])";
inline const char *const kPortrait = R"({"orientations":["portraitUp"]})";
inline const char *const kBadgeZero = R"({"shell":"setUnreadCount","args":{"count":0}})";
inline const char *const kUnknownInput = R"({"colour":1})";
inline const char *const kUnknownStep = R"([{"jump": 1}])";
inline const char *const kMissingTarget = R"([{"click": "No such thing"}])";
inline const char *const kTwoMembers = R"([{"click": "a", "dump": "b"}])";
