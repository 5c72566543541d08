// The launch token: the launcher appends it as the game's last argument, the game expects it there,
// and the instance watch recognises the game's processes by it.
#pragma once

// 24 lower-case letters and digits, compared case-sensitively wherever it is looked for.
constexpr wchar_t kLaunchToken[] = L"q8v3k1m7x2c9r4t6w0z5b8nd";
constexpr size_t kLaunchTokenLength = sizeof kLaunchToken / sizeof kLaunchToken[0] - 1;
static_assert(kLaunchTokenLength == 24, "the launch token has 24 characters");
