/*
 * Creates meter drivers as raw heap pointers, keeping none of them.
 */
#include "dds3366d_provider.h"

#include "dds3366d.h"

dds3366dProvider::~dds3366dProvider() {}

SMDVDevice* dds3366dProvider::create() const { return new dds3366d(); }
