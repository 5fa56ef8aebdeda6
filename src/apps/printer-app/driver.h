// The drivers of the family on PAPPL: one per catalogue model, raster through our own
// ESC/P encoder, text/plain in the printer's text mode, PDF through poppler's renderer.
#pragma once

#include <vector>

#include <pappl/pappl.h>

namespace printerapp {

// The driver table for papplMainloop / papplSystemSetPrinterDrivers (static storage).
std::vector<pappl_pr_driver_t>& DriverTable();

// pappl_pr_driver_cb_t and pappl_pr_autoadd_cb_t.
bool DriverCallback(pappl_system_t* system, const char* driver_name, const char* device_uri,
                    const char* device_id, pappl_pr_driver_data_t* driver_data, ipp_t** driver_attrs, void* data);
const char* AutoAddCallback(const char* device_info, const char* device_uri, const char* device_id, void* data);

// The document formats the application converts itself (PDF, plain text) (before the
// system runs).
void AddFilters(pappl_system_t* system);

// The raw format: the printer's own command stream, passed through.
inline constexpr const char* kRawFormat = "application/vnd.norvik-escp";

}  // namespace printerapp
