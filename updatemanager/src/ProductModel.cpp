/*
 * Builds a product's model with its own named download job; defaulted copies share that job.
 */
#include "updatemanager/src/ProductModel.h"

namespace Velmora::UpdateManager
{
ProductModel::ProductModel(const std::string& name) : downloader(std::make_shared<DownloaderBackgrounder>(name))
{
}

ProductModel::ProductModel(const ProductModel& other) = default;

ProductModel::~ProductModel() = default;
} // namespace Velmora::UpdateManager
