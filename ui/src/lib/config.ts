// Settings of the interface fixed when the program is built (the same values as the build's).
export const SUPPORT_EMAIL_ADDRESS = "support@quillfern.example";
// Scheme and host of the web application that serves the update packages.
export const UPDATE_DOWNLOAD_BASE_URL = "https://app.quillfern.example";
// Users at this e-mail domain may edit the service's address in the settings.
export const STAFF_EMAIL_DOMAIN = "quillfern.example";
// The service's base URL when the settings name none (the placeholder of the address field).
export const DEFAULT_API_ENDPOINT = "https://api.quillfern.example";
