// A process that has not opened the adapter yet: the texts are "no error"
// and every call but the version is refused as "not open".
#include <gtest/gtest.h>

#include <string>

#include "korvan.h"

TEST(Fresh, BeforeAnyOpenEverythingIsNotOpen) {
    EXPECT_STREQ(KORVAN_ErrorMessage(), "no error");
    EXPECT_STREQ(KORVAN_IO_ErrorMessage(), "no error");
    EXPECT_EQ(KORVAN_Version(), 0x0100);
    uint8_t slot = 0x33, found = 0x33, bytes[2] = {0x00, 0x00};
    char text[4] = "abc";
    EXPECT_EQ(KORVAN_Flush_LPT(), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(KORVAN_GetSlot(&slot, 1, 0), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(KORVAN_SetSlot(1, 1, 0), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(KORVAN_Check(1, &found), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(KORVAN_Send(1, bytes, 1, 0), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(KORVAN_Receive(1, bytes, 2, 1), KORVAN_E_NOT_OPEN);
    EXPECT_EQ(KORVAN_ReceiveString(1, text, 4, 1), KORVAN_E_NOT_OPEN);
    EXPECT_STREQ(KORVAN_ErrorMessage(), "KORVAN_ReceiveString: not open");
    EXPECT_STREQ(KORVAN_IO_ErrorMessage(), "no bus access: KORVAN_Open has not succeeded");
    EXPECT_EQ(slot, 0x33);
    EXPECT_EQ(found, 0x33);
    EXPECT_EQ(text[0], '\0');
}
