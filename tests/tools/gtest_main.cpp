// Main of the GoogleTest programs that need no display.
#include "test_status.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return tamo_test::runAllTests();
}
