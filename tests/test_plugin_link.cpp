// Linked directly against dds3366d.so and the host layer: the linker refuses
// this executable if the plug-in needs a symbol that the host does not define.
#include <gtest/gtest.h>

#include "get_providers.h"

TEST(PluginLink, EntryPointResolvesAgainstTheHost)
{
    ProviderList providers = get_providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_NE(providers[0], nullptr);
}
