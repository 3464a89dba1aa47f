/*
 * Returns a new MacDatasourcesCrossPlatform, which computes the file's digest through a
 * FileSource.
 */
#include "vesk/mac/DataSources/DatasourcesFactory.h"

#include "vesk/mac/DataSources/MacDatasourcesCrossPlatform.h"

namespace vesk {

std::unique_ptr<DatasourcesCrossPlatform> DatasourcesFactory::create() {
    return std::make_unique<MacDatasourcesCrossPlatform>();
}

}  // namespace vesk
