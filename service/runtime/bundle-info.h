// The helper bundle's description (an XML property list), embedded in the executable:
// bundle identifier com.orvane.tessel.photos-helper, agent application, the Photos
// usage texts. The same text is the Info.plist of PantilePhotosHelper.app.
#pragma once

namespace kestrel {

extern const char kHelperBundleInfoPlist[];

}  // namespace kestrel
