/*
 * Hands the caller a fresh list holding one shared provider, built anew at each call.
 */
#include "get_providers.h"

#include <memory>
#include <utility>

#include "dds3366d_provider.h"

ProviderList get_providers()
{
    ProviderList providers;
    std::shared_ptr<Provider> provider = std::make_shared<dds3366dProvider>();
    providers.push_back(std::move(provider));
    return providers;
}
