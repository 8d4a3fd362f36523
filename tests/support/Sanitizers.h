#pragma once

namespace testing_helpers
{
    /** An address-space limit breaks AddressSanitizer's own reservations, so
        the tests that set one skip under it. */
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool underAddressSanitizer = true;
#elif defined(__has_feature)
 #if __has_feature(address_sanitizer)
    constexpr bool underAddressSanitizer = true;
 #else
    constexpr bool underAddressSanitizer = false;
 #endif
#else
    constexpr bool underAddressSanitizer = false;
#endif
}
