// The share token of a pasted link: the first non-empty value after a "token=" up to the next
// "&"; a text without one is taken as the bare token.
export function shareTokenFrom(linkOrToken: string): string {
  const match = /token=([^&]+)/.exec(linkOrToken);
  return match ? match[1] : linkOrToken;
}
