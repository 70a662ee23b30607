// A shared library that loads but has no get_providers: the probe must
// refuse it as a plug-in.
extern "C" int dds3366d_not_a_plugin() { return 0; }
