// Images imported by the script resolve to the address of the emitted file.
declare module "*.png" {
  const url: string;
  export default url;
}
