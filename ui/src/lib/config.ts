// Settings of the interface fixed when the program is built (the same values as the build's).
export const SUPPORT_EMAIL_ADDRESS = "support@quillfern.example";
