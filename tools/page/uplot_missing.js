// Stand-in for uPlot, embedded when web/node_modules held no uPlot at build
// time (run ./dev setup, which runs npm ci in web/, and build again): the
// page shows its values and says that it has no plots.
